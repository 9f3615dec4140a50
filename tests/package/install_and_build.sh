#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs the small application of app/
# outside the tree twice: through find_package(kelvana) and through pkg-config. With a guide page,
# also builds the page's C++ example through find_package and runs it on a simulated sensor.
#   install_and_build.sh BUILD_DIR APP_DIR VERSION CXX [EXTRA_FLAGS [GUIDE_PAGE]]
set -euo pipefail
build_dir=$1 app_dir=$2 version=$3 cxx=$4 extra_flags=${5:-} guide=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export HOME=$work/home   # the kit's default log folder lives under it
mkdir -p "$HOME"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in lib/libkelvana.so lib/kelvana_worker lib/tools/setup_dongle_udev.sh bin/kelvana bin/kelvana_worker lib/cmake/kelvana/kelvanaConfig.cmake \
         lib/pkgconfig/kelvana.pc include/kelvana/version.h include/kelvana/signal_batch.h; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

expected="version=$version compiled=$version state=DeviceStateEx.Ready kind=SignalKind.NTF_EEG raw=42 named=1 data_log=0"
check_output() {
  local how=$1 out
  out=$("$2")
  [ "$out" = "$expected" ] || { printf '%s: got\n  %s\nexpected\n  %s\n' "$how" "$out" "$expected"; exit 1; }
  echo "$how: ok"
}

# The guide's example: the page's first C++ block, exactly as a reader copies it.
example_flag=()
if [ -n "$guide" ]; then
  awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$guide" > "$work/example.cpp"
  [ -s "$work/example.cpp" ] || { echo "no C++ example in $guide"; exit 1; }
  example_flag=(-DEXAMPLE_SOURCE="$work/example.cpp")
fi

# CMake package.
cmake -S "$app_dir" -B "$work/app-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" "${example_flag[@]}" >/dev/null
cmake --build "$work/app-cmake" >/dev/null
check_output find_package "$work/app-cmake/package_app"

# The installed tool finds its worker and runs the demo. The scan may take a loaded
# machine's worker start-up; it ends with the first round that finds the device.
if ! out=$(env -u KELVANA_SIM_FAULTS -u KELVANA_SIM_SCENARIO "$prefix/bin/kelvana" demo --seconds 1 --scan-seconds 300 \
               --capture-dir "$work/captures" 2>&1); then
  printf 'the installed tool failed:\n%s\n' "$out"; exit 1
fi
echo "installed tool: ok"

if [ -n "$guide" ]; then
  if ! out=$(env -u KELVANA_SIM_FAULTS KELVANA_SIM_SCENARIO=headband "$work/app-cmake/example" 2>&1); then
    printf 'the guide'"'"'s example failed:\n%s\n' "$out"; exit 1
  fi
  grep -q '^streamed: received [1-9][0-9]* samples per channel, all data kinds together$' <<<"$out" || { printf 'example said:\n%s\n' "$out"; exit 1; }
  echo "guide example: ok"
fi

# pkg-config, with nothing but the .pc file's flags: the program runs without LD_LIBRARY_PATH.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion kelvana)" = "$version" ] || { echo "pkg-config version differs"; exit 1; }
unset LD_LIBRARY_PATH
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $extra_flags $(pkg-config --cflags kelvana) "$app_dir/main.cpp" -o "$work/app-pc" \
       $(pkg-config --libs kelvana)
check_output pkg-config "$work/app-pc"
