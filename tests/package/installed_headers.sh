#!/usr/bin/env bash
# Every installed header compiles on its own without a warning under -Wall -Wextra -Wpedantic,
# and none pulls in a third-party header (only the optional JSON conversions may use JSON).
#   installed_headers.sh BUILD_DIR CXX
set -euo pipefail
build_dir=$1 cxx=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
include=$work/prefix/include
third_party='/(asio|nlohmann|flatbuffers|fmt|gtest|gmock|CLI|libusb-1\.0|boost)/|asio\.hpp'
optional_json='kelvana/device_info_json.h'

headers=$(cd "$include" && find kelvana -name '*.h' | sort)
[ -n "$headers" ] || { echo "no headers installed"; exit 1; }
failed=0
for h in $headers; do
  echo "#include <$h>" > "$work/one.cpp"
  # One compiler run checks the header and writes the files it included.
  if ! "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -MD -MF "$work/one.d" -I"$include" \
       "$work/one.cpp"; then
    echo "FAIL: $h does not compile alone without warnings"; failed=1; continue
  fi
  if [ "$h" != "$optional_json" ]; then
    deps=$(tr ' \\' '\n\n' < "$work/one.d" | grep -E "$third_party" || true)
    if [ -n "$deps" ]; then echo "FAIL: $h pulls in:"; echo "$deps"; failed=1; fi
  fi
done
[ $failed -eq 0 ] && echo "$(echo "$headers" | wc -l) headers checked"
exit $failed
