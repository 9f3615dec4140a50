#!/usr/bin/env bash
# Sets up, builds and runs the command-line tool on the simulated sensors.
#   scripts/run.sh [kelvana arguments]   (default: demo; options alone go to the demo)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" release kelvana kelvana_worker >&2
if [ $# -eq 0 ] || [[ "$1" == -* && "$1" != "--help" && "$1" != "-h" ]]; then set -- demo "$@"; fi
exec "$here/build/release/bin/kelvana" "$@"
