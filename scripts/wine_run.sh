#!/usr/bin/env bash
# Runs a Windows executable of the cross build under Wine (64-bit), in a Wine prefix of the
# build's own (KELVANA_WINEPREFIX, default build/windows/wineprefix), quietly.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${KELVANA_WINEPREFIX:-$here/build/windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No display: keep Wine from looking for one, and from installing Mono or Gecko into a new prefix.
unset DISPLAY
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=$(command -v wineserver64 || command -v wineserver)

# Wine's server and the system processes it starts (services, devices, explorer) inherit the
# standard error of the program that started them, and outlive it: started by a test, they
# would hold its output pipe open and the test runner would wait on it until it timed out. So
# they are started here first, holding none of the caller's streams; the lock keeps a second
# caller from running before the first has booted the prefix. (`wineserver -p` exits with 2
# when a server of this prefix is running already.)
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if "$server" -p60 </dev/null >/dev/null 2>&1; then
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
  fi
) 9>"$WINEPREFIX.lock"

# A Windows program ends its lines with CR LF; readers of its output here (ctest, test
# discovery, scripts) expect LF.
[ -t 1 ] && exec "$wine" "$@"
"$wine" "$@" | tr -d '\r'
exit "${PIPESTATUS[0]}"
