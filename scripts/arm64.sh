#!/usr/bin/env bash
# The arm64 build (scripts/setup.sh arm64): installs what is missing (the cross compiler,
# qemu-user and the arm64 packages of the dependencies, multiarch), cross-builds the tool, the
# worker and a chosen part of the tests into build/arm64/, runs those tests under qemu-user, and
# runs `kelvana demo` on the simulated sensors there, whose capture the x86-64 build's
# `kelvana info` must read. docs/arm64.md says which tests and why.
#   scripts/setup.sh arm64 [build]      (build: build only, run nothing)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
jobs=${KELVANA_JOBS:-$(nproc)}
build_dir="$here/build/arm64"
source "$here/scripts/apt_install.sh"
source "$here/scripts/host_reads_captures.sh"

# The arm64 packages come from Debian's archive once dpkg takes the architecture.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo_cmd dpkg --add-architecture arm64
  apt_updated=""
fi
# Header-only dependencies (Asio, JSON, CLI11) and flatc are the build machine's own.
packages=(g++-aarch64-linux-gnu qemu-user cmake ninja-build ccache pkg-config
          libasio-dev nlohmann-json3-dev libcli11-dev flatbuffers-compiler
          libgtest-dev:arm64 libgmock-dev:arm64 libfmt-dev:arm64 libflatbuffers-dev:arm64
          libusb-1.0-0-dev:arm64 libsdbus-c++-dev:arm64 libedf-dev:arm64)
install_missing "${packages[@]}"

# The tests of the byte formats (FlatBuffers, the channel's frames, captures, HCI), decoding,
# the sample batches and the base tools: what a CPU or byte order could change. The end-to-end
# tests (processes, simulated sensors in real time) are left out: under qemu they take many
# times their native time, and the demo below runs the same path once.
test_dirs=(base/common_tools base/utf8_text base/peer_info base/peer_write
           data_path/fb data_path/frame_pool data_path/signal_batch data_path/sync_write_gate
           data_path/stream_decoder/support data_path/stream_decoder/core
           data_path/stream_decoder/decoding data_path/stream_decoder/framing
           capture/capture_decoding capture/capture_writer capture/capture_info capture/capture_formats
           channel/worker_queues ble/hci)
# -Og without debug information: the modules' heavy units compile in about 0.85 of -O1's time (the
# templates' front end dominates) and the tests run optimised under qemu.
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Arm64 -DCMAKE_CXX_FLAGS_ARM64="-Og -g0" \
  -DKELVANA_BUILD_BENCH=OFF -DKELVANA_PYTHON=OFF \
  -DKELVANA_TEST_DIRS="$(IFS=';'; echo "${test_dirs[*]}")" -DKELVANA_SKIP_TEST_LABELS="e2e;slow" \
  -DKELVANA_TEST_DISCOVERY=OFF >/dev/null
targets=(kelvana kelvana_worker)
for dir in "${test_dirs[@]}"; do targets+=("tests/$dir/all"); done
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
[ "$mode" = build ] && exit 0

# Each test executable runs as one ctest entry (KELVANA_TEST_DISCOVERY=OFF): under qemu every
# process start costs CPU. qemu runs a test 5 to 20 times slower than the machine: an
# executable that times out runs once more. The tests whose death tests start the test program
# afresh (GoogleTest's "threadsafe" style) are left out: the kernel cannot start an arm64
# program without binfmt_misc.
status=0
(cd "$build_dir" && GTEST_FILTER='-PeerWrite.AWriteToAClosedReaderFailsWithEpipeAndRaisesNoSignal:PeerGone.*' \
   ctest --output-on-failure -j "$jobs" -LE 'e2e|slow' --timeout 600 --repeat after-timeout:2) || status=$?

# The tool as a user runs it: the demo on the simulated sensors under qemu, then the x86-64
# build's `info` on the capture it recorded (the capture format is the same on both).
# The tool starts its worker beside it, and a process it starts runs on the machine's kernel,
# which cannot run an arm64 program without binfmt_misc: beside a link to the tool, the worker
# is a script that runs the real one under qemu.
demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"' EXIT
mkdir -p "$demo_dir/bin"
ln -s "$build_dir/bin/kelvana" "$demo_dir/bin/kelvana"
printf '#!/bin/sh\nexec qemu-aarch64 "%s" "$@"\n' "$build_dir/bin/kelvana_worker" > "$demo_dir/bin/kelvana_worker"
chmod +x "$demo_dir/bin/kelvana_worker"
demo_then_host_reads arm64 qemu "$demo_dir" 2 env HOME="$demo_dir" qemu-aarch64 "$demo_dir/bin/kelvana" || status=1
exit $status
