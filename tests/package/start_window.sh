#!/usr/bin/env bash
# Starts the program on the current display once per scale factor and, each time its window shows
# content, prints "<scale> <x> <y> <width> <height>" (screen pixels), closes the window as a user
# would and expects the program to end with exit code 0.
#   start_window.sh <x11_window tool> <program> <seconds per step> <scale>...
set -uo pipefail
tool="$1" program="$2" seconds="$3"
shift 3
# The splash screen's logo alone has far more; a blank or single-colour surface has one or two.
minColours=16
title="Tavilo Share"
pid=""
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null' EXIT

fail() {
    echo "scale $scale: $1" >&2
    cat "program-$scale.log" >&2
    exit 1
}

for scale in "$@"; do
    QT_SCALE_FACTOR="$scale" "$program" >"program-$scale.log" 2>&1 &
    pid=$!

    window=""
    for ((i = 0; i < seconds * 5; i++)); do
        kill -0 "$pid" 2>/dev/null || fail "the program ended before showing its window"
        window="$("$tool" find "$pid" "$title")" && break
        window=""
        sleep 0.2
    done
    [[ -n $window ]] || fail "no window titled \"$title\" within $seconds s"

    for ((i = 0; ; i++)); do
        colours="$("$tool" colours "$window")" || fail "cannot read the window's image"
        ((colours >= minColours)) && break
        ((i < seconds * 5)) || fail "the window shows only $colours colours after $seconds s"
        sleep 0.2
    done

    geometry="$("$tool" geometry "$window")" || fail "cannot read the window's geometry"
    "$tool" close "$window" || fail "cannot ask the window to close"
    for ((i = 0; i < seconds * 5; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && fail "the program still runs $seconds s after its window closed"
    wait "$pid"
    status=$?
    pid=""
    ((status == 0)) || fail "the program ended with exit code $status after its window closed"
    echo "$scale $geometry"
done
