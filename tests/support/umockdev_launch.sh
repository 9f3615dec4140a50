#!/bin/sh
# Runs a test program with umockdev's preload library, which sends its /sys and /dev
# accesses to the test bed the program builds. A sanitizer runtime must still come
# first among the preloaded libraries, so it is put ahead of umockdev's.
#   umockdev_launch.sh <test program> [arguments...]
preload=libumockdev-preload.so.0
asan=$(ldd "$1" 2>/dev/null | awk '/libasan\.so/ { print $3; exit }')
[ -n "$asan" ] && preload="$asan:$preload"
# Under ThreadSanitizer umockdev's own threads are reported too; they are suppressed by name.
if ldd "$1" 2>/dev/null | grep -q 'libtsan\.so'; then
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }suppressions=$(dirname "$0")/tsan_umockdev.supp"
  export TSAN_OPTIONS
fi
exec env LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" "$@"
