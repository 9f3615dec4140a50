#!/usr/bin/env bash
# kelvana.exe under Wine answers bad input as the Linux tool does: the same messages and exit
# codes, paths with spaces, non-ASCII characters and a leading slash included.
#   tool_cli_test.sh KELVANA_EXE
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/dossier é"
printf 'not a capture\n' > "$dir/dossier é/notes ü.txt"
failed=0
# expect EXIT_CODE TEXT_IN_OUTPUT ARGS...
expect() {
  local code=$1 text=$2; shift 2
  local out rc
  out=$("$here/scripts/wine_run.sh" "$tool" "$@" 2>&1); rc=$?
  if [ "$rc" != "$code" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: kelvana $*: exit $rc (expected $code), output: $out"; failed=1
  fi
}
expect 0 "kelvana " --version
expect 1 "not a capture file" info "$dir/dossier é/notes ü.txt"
expect 1 "no such file" info "$dir/dossier é/missing.bin"
# No BDF+/EDF+ here: asked for, either is refused in one wording, before any file is read;
# the default is the samples CSV, which the help says.
for format in bdf edf; do
  expect 2 "export failed: BDF+/EDF+ export is not available in this build" \
    export "$dir/dossier é/notes ü.txt" --format $format
done
expect 0 "samples (the default: " export --help
expect 1 "not a capture file" export "$dir/dossier é/notes ü.txt" --format samples --out "$dir/dossier é"
# A capture in the awkward folder: read, replayed through the worker, converted (as asked and by default).
cp "$here/tests/capture/capture_decoding/fixtures/configuration_after_first_packages.bin" "$dir/dossier é/prise ü.bin"
expect 0 "device: C0:4B:10:00:00:01" info "$dir/dossier é/prise ü.bin"
expect 0 "C0:4B:10:00:00:01: 222 batches, samples per channel: EEG 760 (0 lost)" replay "$dir/dossier é/prise ü.bin" --full-speed
expect 0 "written to" export "$dir/dossier é/prise ü.bin" --format samples --out "$dir/dossier é"
mkdir "$dir/dossier é/défaut"
expect 0 "prise ü_EEG.csv" export "$dir/dossier é/prise ü.bin" --out "$dir/dossier é/défaut"
expect 2 "not expected" no-such-command
expect 2 "--seconds" demo --seconds -1
[ $failed = 0 ] && echo "tool answers as on Linux"
exit $failed
