#!/usr/bin/env bash
# Sets up, builds and runs the command-line tool on the simulated sensors.
#   scripts/run.sh [kelvana arguments]   (default: demo; options alone go to the demo)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The library too, so that `cmake --install build/release` works after this.
"$here/scripts/setup.sh" release kelvana kelvana_worker kelvana_sdk >&2
if [ $# -eq 0 ] || [[ "$1" == -* && "$1" != "--help" && "$1" != "-h" ]]; then set -- demo "$@"; fi
exec "$here/build/release/bin/kelvana" "$@"
