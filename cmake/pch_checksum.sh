#!/usr/bin/env bash
# Compiler launcher of the precompiled header: runs the compile (the rest of the command line),
# then writes PCH.sum beside the header it built, which ccache hashes in its stead
# (pch_external_checksum). clang writes the header's and the checkout's absolute paths into the
# precompiled header, so hashing the header itself would make every test unit a cache miss in
# another checkout; the sum covers what the header's meaning depends on: the compile command and
# the contents of every file it read (a hash of each, from the compiler's dependency file; one
# process for them all), paths under the checkout
# and the build folder written relative to them.
#   pch_checksum.sh SOURCE_DIR BINARY_DIR command...
set -euo pipefail
src=$1 bin=$2; shift 2
"$@"
out= depfile= prev=
for a in "$@"; do
  case $prev in -o) out=$a ;; -MF) depfile=$a ;; esac
  prev=$a
done
[ -n "$out" ] && [ -n "$depfile" ] || { echo "pch_checksum: no -o or -MF in the command" >&2; exit 1; }
relative() { sed -e "s#$bin#<build>#g" -e "s#$src#<source>#g"; }
{
  printf '%s\n' "$@"
  # The dependency file: "target: dep dep \" lines; the hash of every file it names.
  sed -e 's/^[^:]*: *//' -e 's/\\$//' "$depfile" | tr -s ' \t' '\n\n' | grep -v '^$' | xargs sha256sum
} | relative | sha256sum > "$out.sum"
