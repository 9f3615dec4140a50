#!/usr/bin/env bash
# Sets up, builds and runs the command-line tool on the simulated sensors.
#   scripts/run.sh [kelvana arguments]   (default: demo)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" release >&2
[ $# -gt 0 ] || set -- demo
exec "$here/build/release/bin/kelvana" "$@"
