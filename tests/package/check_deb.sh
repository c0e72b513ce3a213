#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, checks its contents and metadata,
# unpacks it into a folder of its own and starts the program from there on a virtual display: its
# window must show content at the logical geometry times each scale factor, and closing it must
# end the program with exit code 0.
#   check_deb.sh <cpack> <x11_window tool> <build tree> <work folder>
set -euo pipefail
cpack="$1" windowTool="$2" buildDir="$3" work="$4"
startWindow="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/start_window.sh"
appId=com.taviloshare.TaviloShare
# Seconds the program gets for each step: showing its window, drawing it, ending once closed.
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
expected=(./usr/bin/nimbrel ./usr/bin/tavilo-share ./usr/libexec/tavilo-share/tavilo-share-commands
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

# The installed terminal program: `host` runs in it, on the LAN core's libraries alone, and every
# other command in the program it hands over to, found where the package put it.
tavilo="$root/usr/bin/tavilo-share"
if readelf -d "$tavilo" | grep -E 'NEEDED.*lib(Qt6(Gui|Qml|Quick)|gst)'; then
    fail "tavilo-share links a GUI, QML or WebRTC library"
fi
help="$("$tavilo" --help)" || fail "tavilo-share --help failed"
grep -q '^Usage: tavilo-share send' <<<"$help" || fail "tavilo-share --help lacks send: $help"
mkdir -p "$work/shared"
"$tavilo" host --bind 127.0.0.1 "$work/shared" >"$work/host.out" 2>"$work/host.err" </dev/null &
hostPid=$!
for ((waited = 0; waited < windowSeconds * 10; waited++)); do
    [[ -s "$work/host.out" ]] && break
    sleep 0.1
done
url="$(head -n 1 "$work/host.out")"
curl -fsS --max-time 10 -o /dev/null "$url" || { kill "$hostPid"; fail "the share at '$url' did not answer: $(cat "$work/host.err")"; }
kill -TERM "$hostPid"
wait "$hostPid" || fail "tavilo-share host ended with $? on SIGTERM"

# The installed program on a display of its own, free of any window manager, at three scale
# factors: it must draw its window at the logical geometry (10, 10, 1280 x 720) times the factor,
# and end with 0 when the window is closed. Qt rounds the half pixel at 125 % (12.5 becomes 13).
# xvfb-run -a can lose a race for a display number against another one starting at the same
# moment, so a failed server start is retried.
expected="1 10 10 1280 720
1.5 15 15 1920 1080
1.25 13 13 1600 900"
cd "$work"
for attempt in 1 2 3; do
    if shown="$(xvfb-run -a -s "-screen 0 2560x1600x24" "$startWindow" "$windowTool" \
        "$root/usr/bin/nimbrel" "$windowSeconds" 1 1.5 1.25 2>xvfb.log)"; then
        break
    fi
    grep -q "Xvfb failed to start" xvfb.log || { cat xvfb.log >&2; fail "the installed program failed"; }
done
[[ "$shown" == "$expected" ]] || fail "windows at (scale x y width height):
$shown
expected:
$expected"
echo "$shown" | sed 's/^/window at scale /'
echo "package $deb: contents, desktop entry and the installed program checked"
