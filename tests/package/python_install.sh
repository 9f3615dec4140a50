#!/usr/bin/env bash
# The Python module's install rules: a module that was not built leaves no folder of its own
# in the prefix, and none that stood there before is taken away; a built one is installed.
#   python_install.sh INSTALL_SCRIPT MODULE   (the python folder's cmake_install.cmake, the module's file)
set -euo pipefail
script=$1 module=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$(sed -n 's|.*file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/\([^"]*\)".*|\1|p' "$script" | head -n 1)
[ -n "$dest" ] || { echo "no install destination in $script"; exit 1; }

# The same rules with the module's file gone.
sed "s|$module|$work/not-built/$(basename "$module")|g" "$script" > "$work/not_built.cmake"

cmake -DCMAKE_INSTALL_PREFIX="$work/fresh" -P "$work/not_built.cmake" >/dev/null
if [ -e "$work/fresh" ]; then
  printf 'left behind without a module:\n%s\n' "$(cd "$work" && find fresh)"; exit 1
fi

mkdir -p "$work/used/$dest"
cmake -DCMAKE_INSTALL_PREFIX="$work/used" -P "$work/not_built.cmake" >/dev/null
[ -d "$work/used/$dest" ] || { echo "the existing $dest was taken away"; exit 1; }

if [ -e "$module" ]; then
  cmake -DCMAKE_INSTALL_PREFIX="$work/built" -P "$script" >/dev/null
  [ -e "$work/built/$dest/$(basename "$module")" ] || { echo "the built module was not installed in $dest"; exit 1; }
fi
echo "ok"
