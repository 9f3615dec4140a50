#!/usr/bin/env bash
# The Windows build (scripts/setup.sh windows): installs what is missing (mingw-w64, Wine and
# the headers), stages the dependencies for Windows in build/windows-deps/ (libusb built once
# from Debian's source package), cross-builds the tool, the worker, the kit's DLL and the
# Windows tests into build/windows/, runs the tests under Wine (each case alone, then each test
# program whole), and runs `kelvana.exe demo` on the simulated sensors there, whose capture the
# Linux build's `kelvana info` must read.
#   scripts/setup.sh windows [build]      (build: build only, run nothing)
#   KELVANA_WINDOWS_CONFIG=release        optimised (-O2) rather than the quicker check build (-Og)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
jobs=${KELVANA_JOBS:-$(nproc)}
deps="$here/build/windows-deps"
build_dir="$here/build/windows"
source "$here/scripts/apt_install.sh"
source "$here/scripts/host_reads_captures.sh"

packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev cmake ninja-build ccache
          libasio-dev nlohmann-json3-dev libflatbuffers-dev flatbuffers-compiler libfmt-dev libcli11-dev
          googletest)
install_missing "${packages[@]}"

# Header-only dependencies: Debian's headers, seen through a folder of their own so that the
# cross compiler never sees the rest of /usr/include.
mkdir -p "$deps/include"
for h in asio asio.hpp nlohmann flatbuffers CLI fmt; do
  ln -sfn "/usr/include/$h" "$deps/include/$h"
done

# libusb from Debian's source package, built once for mingw.
if [ ! -f "$deps/libusb/lib/libusb-1.0.a" ]; then
  ensure_source_lists
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq libusb-1.0 >/dev/null 2>&1) \
    || { echo "setup: apt-get source libusb-1.0 failed" >&2; exit 1; }
  src=$(find "$work" -maxdepth 1 -type d -name 'libusb-1.0-*' | head -1)
  echo "building libusb ($(basename "$src")) for Windows"
  (cd "$src" && ./configure -q --host=x86_64-w64-mingw32 --prefix="$deps/libusb" --enable-static --disable-shared \
      CC=x86_64-w64-mingw32-gcc-posix >/dev/null && make -s -j "$jobs" install >/dev/null)
  rm -rf "$work"
fi

# The build checks that the kit builds and behaves on Windows: -Og (with asserts and line
# tables) compiles in about 0.7 of the CPU of -O2. KELVANA_WINDOWS_CONFIG=release builds -O2,
# for executables to hand out.
if [ "${KELVANA_WINDOWS_CONFIG:-check}" = release ]; then
  build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
else
  build_type=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-Og -DCMAKE_C_FLAGS_DEBUG=-Og)
fi
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DKELVANA_WINDOWS_DEPS="$deps" "${build_type[@]}" -DKELVANA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs"
[ "$mode" = build ] && exit 0

# Wine's server and the system processes it starts (services, devices, explorer) inherit the
# standard error of the program that started them and outlive it: started by a test, they would
# hold its output pipe open, and ctest would wait on it until the test timed out. So a server of
# its own is started first, holding none of the tests' streams, and ended at the end.
export WINEPREFIX="$build_dir/wineprefix"
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver64 || command -v wineserver)
"$wineserver" -k </dev/null >/dev/null 2>&1 || true
"$wineserver" -w </dev/null >/dev/null 2>&1 || true
"$wineserver" -p </dev/null >/dev/null 2>&1
"$here/scripts/wine_run.sh" cmd /c exit </dev/null >/dev/null 2>&1 || true
trap '"$wineserver" -k </dev/null >/dev/null 2>&1 || true' EXIT

# Wine itself fails a test process now and then: one did not end after its test had passed, when
# many ran at once (2 times in 800 runs at 16 at a time), and one ended in 0.01 s without a line of
# output, before the test program could print its first (once in a clean-clone CI run; 3 000 runs
# since never did). A test that fails runs once more, so a failure must repeat to count; the same
# tests run on Linux under the sanitizers without a second chance.
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2) || status=$?
# Each test program whole as well, all its cases in one process as a developer runs it: a fault
# that one case leaves for a later one shows only there. One program at a time, and judged by
# GoogleTest's summary, not by Wine's exit status (scripts/whole_programs.py).
"$here/scripts/whole_programs.py" "$build_dir" || status=1

# The tool as a user runs it: the demo on the simulated sensors under Wine, then the Linux
# build's `info` on the capture it recorded (the capture format is the same on both systems).
demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"; "$wineserver" -k </dev/null >/dev/null 2>&1 || true' EXIT
demo_then_host_reads windows Wine "$demo_dir" 3 "$here/scripts/wine_run.sh" "$build_dir/bin/kelvana.exe" || status=1
exit $status
