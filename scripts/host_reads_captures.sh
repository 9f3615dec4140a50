# Sourced by the cross builds' scripts (windows.sh, arm64.sh), whose demo runs elsewhere.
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

# demo_then_host_reads LABEL WHERE DIR SECONDS COMMAND...: COMMAND (the cross-built tool, behind
# its runner) runs `demo` on the simulated headband for SECONDS, recording into DIR/captures; then
# host_reads_captures. Prints the demo's last lines, or all of it when it failed, and returns 1 then.
demo_then_host_reads() {
  local label=$1 where=$2 dir=$3 seconds=$4
  shift 4
  echo "$label: kelvana demo under $where"
  if KELVANA_SIM_SCENARIO=headband "$@" demo --seconds "$seconds" --capture-dir "$dir/captures" > "$dir/demo.txt" 2>&1; then
    tail -n 12 "$dir/demo.txt"
    host_reads_captures "$label" "$dir/captures"
  else
    cat "$dir/demo.txt" >&2
    echo "$label: kelvana demo failed under $where" >&2
    return 1
  fi
}
