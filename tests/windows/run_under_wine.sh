#!/usr/bin/env bash
# Runs the Windows test program under Wine in a prefix of its own inside the build tree.
#   run_under_wine.sh <wine64> <prefix folder> <program.exe> [program arguments]
set -euo pipefail
wine64="$1" prefix="$2" program="$3"
shift 3
# A first start of Wine sets the prefix up; a hung one must not hold the test group.
bootSeconds=180

export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko installers, and no window system: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

wineserver="$(dirname "$wine64")/wineserver"
[[ -x "$wineserver" ]] || wineserver="$(command -v wineserver)"

if [[ ! -f "$prefix/system.reg" ]]; then
    mkdir -p "$prefix"
    if ! timeout "$bootSeconds" "$wine64" wineboot --init; then
        echo "Wine did not set up $prefix within $bootSeconds s" >&2
        exit 1
    fi
fi
status=0
"$wine64" "$program" "$@" || status=$?
# Let this prefix's Wine server finish before the test ends, so nothing of it outlives the test.
timeout 30 "$wineserver" -w || true
exit "$status"
