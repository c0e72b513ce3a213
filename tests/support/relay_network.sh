#!/usr/bin/env bash
# Three network namespaces for relay tests and benchmarks: the relay's (R) and two peers' (A, B).
# A is 10.26.1.2 behind R's 10.26.1.1, B is 10.26.2.2 behind R's 10.26.2.1; each peer's default
# route goes to R, which does not forward, so A and B reach R's addresses but not each other.
# Each namespace is held by a sleeping process; run commands in one with
#   nsenter --net=/proc/$(cat DIR/r.pid)/ns/net -- COMMAND
# Usage: relay_network.sh up DIR | route DIR on|off | down DIR
set -euo pipefail

command="${1:?usage: relay_network.sh up|route|down DIR}"
dir="${2:?usage: relay_network.sh up|route|down DIR}"

inside() {
    local name="$1"
    shift
    nsenter --net="/proc/$(cat "$dir/$name.pid")/ns/net" -- "$@"
}

case "$command" in
up)
    mkdir -p "$dir"
    for name in r a b; do
        # The holder lives until "down" (or its parent's session ends) and keeps the namespace.
        setsid unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/$name.pid"
    done
    # unshare has replaced itself with sleep once the namespace differs from ours.
    for name in r a b; do
        for _ in $(seq 100); do
            [[ "$(readlink "/proc/$(cat "$dir/$name.pid")/ns/net")" != "$(readlink /proc/self/ns/net)" ]] && break
            sleep 0.05
        done
    done
    inside r ip link set lo up
    for side in a:1 b:2; do
        name="${side%%:*}"
        net="${side##*:}"
        inside r ip link add "r$name" type veth peer name "peer$name" netns "$(cat "$dir/$name.pid")"
        inside r ip addr add "10.26.$net.1/24" dev "r$name"
        inside r ip link set "r$name" up
        inside "$name" ip link set lo up
        inside "$name" ip addr add "10.26.$net.2/24" dev "peer$name"
        inside "$name" ip link set "peer$name" up
        inside "$name" ip route add default via "10.26.$net.1"
    done
    inside r sysctl -qw net.ipv4.ip_forward=0
    ;;
route)
    inside r sysctl -qw net.ipv4.ip_forward="$([[ "${3:-on}" == on ]] && echo 1 || echo 0)"
    ;;
down)
    for name in r a b; do
        if [[ -f "$dir/$name.pid" ]]; then
            kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
            rm -f "$dir/$name.pid"
        fi
    done
    ;;
*)
    echo "relay_network.sh: unknown command $command" >&2
    exit 2
    ;;
esac
