#!/usr/bin/env bash
# Runs a build command with the CPU time (user + system) of every compile step logged, and
# prints the sums: the measure of build work that other jobs on a shared machine change least.
#   scripts/build_cpu.sh LOG command...   e.g. scripts/build_cpu.sh /tmp/release.log scripts/setup.sh release
# Works on a fresh build folder only: CMake looks up `ccache` when it first configures, and finds
# this script's stand-in, which logs each step and runs the compiler itself (nothing cached). The
# folder keeps the stand-in's path, gone after the run: measure in a throwaway clone.
# LOG gets one line per step: user s, system s, wall s, object file (with its build folder); the
# summary of the whole command (configure, compile, link, whatever else it ran) goes to standard error.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: scripts/build_cpu.sh LOG command..." >&2; exit 2; }
log=$(realpath -m "$1"); shift
: > "$log"
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
cat > "$shim/ccache" <<'SHIM'
#!/usr/bin/env bash
out=?; prev=
for a in "$@"; do [ "$prev" = -o ] && out=$a; prev=$a; done
exec /usr/bin/time -a -o "$KELVANA_CPU_LOG" -f "%U %S %e $PWD/$out" "$@"
SHIM
chmod +x "$shim/ccache"
status=0
KELVANA_CPU_LOG=$log PATH="$shim:$PATH" /usr/bin/time -o "$log.total" -f "%U %S %e" "$@" || status=$?
read -r user sys wall < <(tail -1 "$log.total")
awk -v u="$user" -v s="$sys" -v w="$wall" '
  { su += $1; ss += $2; n++ }
  END { printf "build_cpu: %d compile steps %.0f s user + %.0f s system; whole command %.0f s user + %.0f s system = %.0f CPU-s (%.0f s wall)\n",
        n, su, ss, u, s, u + s, w }' "$log" >&2
exit $status
