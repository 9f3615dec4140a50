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
# A Windows program ends its lines with CR LF; readers of its output here (ctest, test
# discovery, scripts) expect LF.
[ -t 1 ] && exec "$wine" "$@"
"$wine" "$@" | tr -d '\r'
exit "${PIPESTATUS[0]}"
