#!/usr/bin/env bash
# Installs what is missing (Debian 12), then configures and builds one configuration.
#   scripts/setup.sh [release|sanitize|tsan] [targets...]   (default: release, every target)
#   scripts/setup.sh windows [build]   the Windows cross build, its tests under Wine (scripts/windows.sh)
#   scripts/setup.sh arm64 [build]     the arm64 cross build, a part of its tests under qemu (scripts/arm64.sh)
#   KELVANA_JOBS=N limits parallel jobs (default: every core)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")

packages=(g++ cmake ninja-build ccache pkg-config lld
          libgtest-dev libgmock-dev libbenchmark-dev
          libasio-dev libflatbuffers-dev flatbuffers-compiler
          nlohmann-json3-dev libfmt-dev libusb-1.0-0-dev libcli11-dev
          umockdev libumockdev-dev gir1.2-umockdev-1.0 python3-gi
          libsdbus-c++-dev dbus-daemon python3-dbusmock
          libedf-dev python3-dev pybind11-dev python3-numpy python3-pytest python3-mne python3-pandas
          python3-pip python3-setuptools python3-wheel python3-venv)
source "$here/scripts/apt_install.sh"
# Windows: a cross build of its own (scripts/windows.sh).
if [ "$config" = windows ]; then
  exec "$here/scripts/windows.sh" "${targets[@]}"
fi
# arm64: a cross build of its own, run under qemu-user (scripts/arm64.sh).
if [ "$config" = arm64 ]; then
  exec "$here/scripts/arm64.sh" "${targets[@]}"
fi
install_missing "${packages[@]}"

# The sanitizer build compiles with clang, in about 0.6 of g++'s time, and carries libFuzzer's
# coverage so that the fuzz harnesses (scripts/fuzz.sh) link from it; g++ builds the release.
# KELVANA_SANITIZE_CXX=g++ picks g++ for it (the fuzz check then builds clang's build/fuzz).
sanitize_cxx=${KELVANA_SANITIZE_CXX:-clang++}
if [ "$config" = sanitize ] && [ "$sanitize_cxx" = clang++ ]; then
  # The sanitizer and libFuzzer runtimes are a package of their own.
  fuzzer_runtime() { [ -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a" 2>/dev/null)" ]; }
  if ! command -v clang++ >/dev/null || ! fuzzer_runtime; then
    apt_install clang libclang-rt-dev || true
  fi
  if ! command -v clang++ >/dev/null || ! fuzzer_runtime; then
    echo "setup: clang++ or its sanitizer runtimes could not be installed: the sanitizer build uses g++" >&2
    sanitize_cxx=g++
  fi
fi

# The benchmarks are built in release only, where they are run (build/release/bench/).
case "$config" in
  release)  build_type=RelWithDebInfo; sanitize=OFF; tsan=OFF; bench=ON ;;
  sanitize) build_type=Debug;          sanitize=ON;  tsan=OFF; bench=OFF ;;
  tsan)     build_type=Debug;          sanitize=OFF; tsan=ON;  bench=OFF ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
build_dir="$here/build/$config"
compiler=()
if [ "$config" = sanitize ]; then
  cxx=$(command -v "$sanitize_cxx")
  # A build folder configured with the other compiler starts its configuration afresh.
  if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$build_dir/CMakeCache.txt"; then
    rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
  fi
  # clang also takes the fuzz harnesses and the precompiled headers of the tests and the modules
  # (which do not pay under g++).
  clang=OFF; [ "$sanitize_cxx" = clang++ ] && clang=ON
  compiler=(-DCMAKE_CXX_COMPILER="$cxx" -DKELVANA_FUZZ="$clang" -DKELVANA_TEST_PCH="$clang" -DKELVANA_MODULE_PCH="$clang")
fi
cmake -S "$here" -B "$build_dir" -G Ninja "${compiler[@]}" \
  -DCMAKE_BUILD_TYPE="$build_type" -DKELVANA_SANITIZE="$sanitize" \
  -DKELVANA_TSAN="$tsan" -DKELVANA_BUILD_BENCH="$bench" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" -j "${KELVANA_JOBS:-$(nproc)}" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j "${KELVANA_JOBS:-$(nproc)}"
fi
