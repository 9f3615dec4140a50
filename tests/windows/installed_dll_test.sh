#!/usr/bin/env bash
# The kit's DLL as `cmake --install` lays it out, with its one worker beside it: the DLL's test
# program, copied beside the installed DLL (where Windows loads a program's DLLs from), runs the
# dongle setup under Wine, which must find the scripts installed beside that DLL.
#   installed_dll_test.sh CMAKE BUILD_DIR SDK_TEST_EXE
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cmake=$1 build=$2 test_exe=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/bin/kelvana.dll" ] || { echo "no kelvana.dll in $prefix/bin"; exit 1; }
# One worker, beside the DLL and the tool, where both start it from.
[ -f "$prefix/bin/kelvana_worker.exe" ] || { echo "no kelvana_worker.exe in $prefix/bin"; exit 1; }
stray=$(find "$prefix" -name 'kelvana_worker*' ! -path "$prefix/bin/kelvana_worker.exe")
[ -z "$stray" ] || { printf 'a worker installed elsewhere too:\n%s\n' "$stray"; exit 1; }
cp "$test_exe" "$prefix/bin/"
out=$("$here/scripts/wine_run.sh" "$prefix/bin/$(basename "$test_exe")" --gtest_filter='SdkDongleSetup.*' 2>&1) \
  || { printf '%s\n' "$out"; exit 1; }
# A filter that matched nothing passes too.
grep -q '^\[  PASSED  \] 1 test' <<<"$out" || { printf 'no test ran:\n%s\n' "$out"; exit 1; }
echo "installed DLL finds its scripts"
