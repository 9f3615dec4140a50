#!/usr/bin/env bash
# The module installed by pip from the source tree, offline and with the interpreter's own
# setuptools (setup.py): built from the configured BUILD_DIR (KELVANA_BUILD_DIR), installed into a
# fresh folder, then imported from there as a user would.
#   pip_install_test.sh SOURCE_DIR BUILD_DIR PYTHON
# KELVANA_PYTHON_PRELOAD: what python3 must preload for a sanitizer build's module.
set -euo pipefail
source=$1 build=$(cd "$2" && pwd) python=$3
here=$(cd "$(dirname "$0")" && pwd)
target=$(mktemp -d)
trap 'rm -rf "$target"' EXIT
KELVANA_BUILD_DIR=$build PIP_ROOT_USER_ACTION=ignore \
  "$python" -m pip install --no-build-isolation --no-index --no-deps --no-cache-dir --quiet \
  --target "$target/site" "$source"
[ -x "$target"/site/kelvana.libs/kelvana_worker ] || { echo "no worker in $target/site/kelvana.libs"; exit 1; }
cd "$target"  # nothing of the source or build tree on the path
LD_PRELOAD=${KELVANA_PYTHON_PRELOAD:-} PYTHONPATH=$target/site KELVANA_SIM_SCENARIO=headband HOME=$target \
  "$python" "$here/installed_check.py" "$target/site"
