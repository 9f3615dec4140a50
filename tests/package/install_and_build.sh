#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs the small application of app/
# outside the tree twice: through find_package(kelvana) and through pkg-config.
#   install_and_build.sh BUILD_DIR APP_DIR VERSION CXX [EXTRA_FLAGS]
set -euo pipefail
build_dir=$1 app_dir=$2 version=$3 cxx=$4 extra_flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export HOME=$work/home   # the kit's default log folder lives under it
mkdir -p "$HOME"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in lib/libkelvana.so lib/kelvana_worker bin/kelvana lib/cmake/kelvana/kelvanaConfig.cmake \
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

# CMake package.
cmake -S "$app_dir" -B "$work/app-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" >/dev/null
cmake --build "$work/app-cmake" >/dev/null
check_output find_package "$work/app-cmake/package_app"

# pkg-config, with nothing but the .pc file's flags.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion kelvana)" = "$version" ] || { echo "pkg-config version differs"; exit 1; }
libdir=$(pkg-config --variable=libdir kelvana)
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $extra_flags $(pkg-config --cflags kelvana) "$app_dir/main.cpp" -o "$work/app-pc" \
       $(pkg-config --libs kelvana) -Wl,-rpath,"$libdir"
check_output pkg-config "$work/app-pc"
