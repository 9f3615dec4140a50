#!/usr/bin/env bash
# The installed module as a user meets it: `cmake --install` into a fresh prefix, then python3
# finds the module there, the module the installed library, and the library its worker beside it.
#   install_test.sh BUILD_DIR CMAKE PYTHON
# KELVANA_PYTHON_PRELOAD: what python3 must preload for a sanitizer build's module.
set -euo pipefail
build=$1 cmake=$2 python=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
site=$(echo "$prefix"/lib/python3*/dist-packages)
[ -f "$site"/kelvana*.so ] || { echo "no module under $site"; exit 1; }
cd "$prefix"  # nothing of the build tree on the path
LD_PRELOAD=${KELVANA_PYTHON_PRELOAD:-} PYTHONPATH=$site KELVANA_SIM_SCENARIO=headband HOME=$prefix \
  "$python" - "$prefix" <<'PY'
import os, sys
preload = os.environ.pop("LD_PRELOAD", None)  # the sanitizer runtime, not for the worker
import kelvana
prefix = sys.argv[1]
assert kelvana.__file__.startswith(prefix), kelvana.__file__
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libkelvana.so" in line}
assert libraries and all(path.startswith(prefix + "/lib/") for path in libraries), libraries
with kelvana.DeviceHub.instance() as hub:
    hub.setLogPath(False)
    found = [d.Address for d in hub.scan(1000)]
assert found == ["C0:4B:10:00:00:01"], found  # the installed worker ran the simulated headband
print("installed module works:", kelvana.__file__)
PY
