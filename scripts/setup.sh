#!/usr/bin/env bash
# Installs what is missing (Debian 12), then configures and builds one configuration.
#   scripts/setup.sh [release|sanitize|tsan] [targets...]   (default: release, every target)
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
          libsdbus-c++-dev dbus-daemon python3-dbusmock)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The benchmarks are built in release only, where they are run (build/release/bench/).
case "$config" in
  release)  build_type=RelWithDebInfo; sanitize=OFF; tsan=OFF; bench=ON ;;
  sanitize) build_type=Debug;          sanitize=ON;  tsan=OFF; bench=OFF ;;
  tsan)     build_type=Debug;          sanitize=OFF; tsan=ON;  bench=OFF ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
build_dir="$here/build/$config"
cmake -S "$here" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="$build_type" -DKELVANA_SANITIZE="$sanitize" \
  -DKELVANA_TSAN="$tsan" -DKELVANA_BUILD_BENCH="$bench" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" -j "${KELVANA_JOBS:-$(nproc)}" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j "${KELVANA_JOBS:-$(nproc)}"
fi
