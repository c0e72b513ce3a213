#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks its contents and metadata,
# unpacks it into a folder of its own and starts the program from there on a virtual display: its
# window must appear at the logical geometry times each scale factor.
#   check_deb.sh <cpack> <build tree> <work folder>
set -euo pipefail
cpack="$1" buildDir="$2" work="$3"
appId=com.taviloshare.TaviloShare
# Seconds the program gets to show its window.
windowSeconds=60

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$buildDir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/tavilo-share_*_amd64.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one tavilo-share_*_amd64.deb in $work"
deb="${debs[0]}"

# Metadata: the computed library dependencies next to the listed run-time modules.
info="$(dpkg-deb --info "$deb")"
depends="$(dpkg-deb --field "$deb" Depends)"
for dependency in libqt6core6 libqt6webenginequick6 libgstreamer1.0-0 libssl3 libqrencode4 \
    qml6-module-qtquick-controls qml6-module-qtwebengine gstreamer1.0-nice; do
    [[ ", $depends," == *", $dependency"[\ ,]* ]] || fail "Depends lacks $dependency: $depends"
done
[[ "$(dpkg-deb --field "$deb" Package)" == tavilo-share ]] || fail "wrong package name: $info"

# Contents.
contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
expected=(./usr/bin/nimbrel ./usr/bin/tavilo-share
    "./usr/share/applications/$appId.desktop"
    "./usr/share/icons/hicolor/scalable/apps/$appId.svg"
    ./usr/share/doc/tavilo-share/copyright)
for size in 16 22 24 32 48 64 128 256 512; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/$appId.png")
done
for path in "${expected[@]}"; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

root="$work/root"
dpkg-deb --extract "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$appId.desktop" \
    || fail "desktop-file-validate refused the desktop entry"
# Each PNG icon is as large as the folder it lies in says (width and height from its header).
for size in 16 22 24 32 48 64 128 256 512; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$appId.png"
    read -r width height < <(od -An -tu4 --endian=big -j16 -N8 "$png")
    [[ $width == "$size" && $height == "$size" ]] || fail "$png is ${width}x${height}"
done

# The installed program on a display of its own, at three scale factors: logical geometry
# (10, 10, 1280 x 720) times the factor. Qt rounds the half pixel at 125 % (12.5 becomes 13).
cat >"$work/start_window.sh" <<'SCRIPT'
#!/usr/bin/env bash
set -uo pipefail
program="$1" scale="$2" seconds="$3"
QT_SCALE_FACTOR="$scale" "$program" >"program-$scale.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
for ((i = 0; i < seconds * 5; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "the program ended early" >&2
        cat "program-$scale.log" >&2
        exit 1
    fi
    for id in $(xwininfo -root -tree | awk '/"Tavilo Share"/ {print $1}'); do
        if xprop -id "$id" _NET_WM_PID | grep -q "= $pid\$" \
            && xwininfo -id "$id" | grep -q "Map State: IsViewable"; then
            xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
                /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}'
            exit 0
        fi
    done
    sleep 0.2
done
echo "no window within $seconds s" >&2
cat "program-$scale.log" >&2
exit 1
SCRIPT
chmod +x "$work/start_window.sh"
# A display of its own, free of any window manager; xvfb-run -a can lose a race for a display
# number against another one starting at the same moment, so a failed server start is retried.
showWindow() {
    local scale="$1" attempt
    for attempt in 1 2 3; do
        if xvfb-run -a -s "-screen 0 2560x1600x24" ./start_window.sh "$root/usr/bin/nimbrel" \
            "$scale" "$windowSeconds" 2>"xvfb-$scale.log"; then
            return 0
        fi
        grep -q "Xvfb failed to start" "xvfb-$scale.log" || break
    done
    cat "xvfb-$scale.log" >&2
    return 1
}

cd "$work"
while read -r scale geometry; do
    shown="$(showWindow "$scale")" || fail "the installed program showed no window at scale $scale"
    [[ "$shown" == "$geometry" ]] || fail "at scale $scale the window is at $shown, not $geometry"
    echo "scale $scale: window at $shown"
done <<'CASES'
1 10 10 1280 720
1.5 15 15 1920 1080
1.25 13 13 1600 900
CASES
echo "package $deb: contents, desktop entry and installed program checked"
