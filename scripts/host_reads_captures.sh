# Sourced by the cross builds' scripts (windows.sh, arm64.sh) after their demo ran elsewhere.
# host_reads_captures LABEL DIR: this machine's `kelvana info` (built when there is none) reads
# every capture in DIR, so the capture format's bytes agree across the two builds. Says what
# failed under LABEL and returns 1 then.
host_reads_captures() {
  local label=$1 dir=$2 tool="" status=0 config capture
  for config in sanitize release; do
    [ -x "$here/build/$config/bin/kelvana" ] && { tool="$here/build/$config/bin/kelvana"; break; }
  done
  if [ -z "$tool" ]; then
    "$here/scripts/setup.sh" release kelvana >/dev/null
    tool="$here/build/release/bin/kelvana"
  fi
  local captures=("$dir"/*.bin)
  if [ ! -f "${captures[0]}" ]; then
    echo "$label: the demo recorded no capture" >&2
    return 1
  fi
  for capture in "${captures[@]}"; do
    "$tool" info "$capture" || { echo "$label: this machine's kelvana info cannot read $capture" >&2; status=1; }
  done
  return $status
}
