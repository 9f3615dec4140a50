#!/usr/bin/env bash
# The installed module as a user meets it: `cmake --install` into a fresh prefix, then python3
# finds the module there, the module the installed library, and the library its worker beside it.
#   install_test.sh BUILD_DIR CMAKE PYTHON
# KELVANA_PYTHON_PRELOAD: what python3 must preload for a sanitizer build's module.
set -euo pipefail
build=$1 cmake=$2 python=$3
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
site=$(echo "$prefix"/lib/python3*/dist-packages)
[ -f "$site"/kelvana*.so ] || { echo "no module under $site"; exit 1; }
cd "$prefix"  # nothing of the build tree on the path
LD_PRELOAD=${KELVANA_PYTHON_PRELOAD:-} PYTHONPATH=$site KELVANA_SIM_SCENARIO=headband HOME=$prefix \
  "$python" "$here/installed_check.py" "$prefix"
