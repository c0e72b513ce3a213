#!/usr/bin/env bash
# Cuts the link under a download and measures how the transfer comes back. The host side is this
# machine's network namespace, the guest a namespace of its own joined to it by a veth; the
# rendezvous (tools/devbackend) listens on the host's end. Each run moves one file host -> guest,
# and at CUT_AT_PERCENT of it (the guest's bytes on disk) sets the guest's end of the veth down
# for CUT_SECS, then up again. Two transfers take turns over the same namespaces and the same cut:
#   - ours: `tavilo-share send` on the host, `receive` on the guest;
#   - TCP: `tavilo-share host` (LAN mode, which serves ranges) on the host, `curl -C - --retry`
#     on the guest, as a resumable plain HTTP download.
# Two figures per run, each printed with its median, minimum and maximum over the runs and the
# ratio ours/TCP of the medians:
#   - link back to bytes flowing: from `ip link set up` returning to the guest's file holding
#     FLOWING_BYTES more than it held then, sampled every SAMPLE_SECS (bytes on disk are payload
#     only, and the threshold keeps a buffer written out as the link returns from counting);
#   - sent twice: the bytes the host sent beyond the file, over the file's size. Ours: the count
#     in send's "Guest N (...) left after 1 file (B bytes sent)", that is what the application
#     sent again after the reconnect (retransmissions inside one SCTP association are below it
#     and not seen). TCP: what the kernel sent again, from the server socket's tcp_info sampled
#     with `ss` (retransmitted bytes, plus the unacknowledged bytes of a connection given up).
# Every file arrives byte-exact or the benchmark fails. Needs root (network namespaces).
#
# Usage: [BUILD_DIR=build/release] bench/link_cut_transfer.sh [mebibytes=1024] [runs=3]
# Environment: CUT_AT_PERCENT (40), CUT_SECS (10), SAMPLE_SECS (0.02), FLOWING_BYTES (1 MiB).
set -euo pipefail

mebibytes="${1:-1024}"
runs="${2:-3}"
cutAtPercent="${CUT_AT_PERCENT:-40}"
cutSecs="${CUT_SECS:-10}"
sampleSecs="${SAMPLE_SECS:-0.02}"
flowingBytes="${FLOWING_BYTES:-$((1024 * 1024))}"
# A transfer slower than 1 MiB/s after a minute of slack and the cut counts as stuck.
runTimeoutSecs=$((60 + cutSecs + mebibytes))
# Bytes that do not flow again within this long after the link is back fail the run.
flowingTimeoutSecs=60
# How long send may take to report the guest that left.
leavingTimeoutSecs=30
ssSampleSecs=0.05

log() { printf '%s\n' "$*" >&2; }
fail() {
    log "link_cut_transfer: $*"
    exit 1
}

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repoRoot"
for tool in ip ss curl sha256sum python3 timeout; do
    command -v "$tool" >/dev/null || fail "needs $tool (apt-get install iproute2 curl coreutils python3)"
done
[[ "$(id -u)" == 0 ]] || fail "network namespaces need root"

# shellcheck source=bench/internet_bench_support.sh
source "$repoRoot/bench/internet_bench_support.sh"
buildInternetPrograms

# Names and a /30 of this process's own (10.250.0.0/16, which the tests do not use), so that
# the tests' namespaces and another run of this benchmark may exist meanwhile.
namespace="tvlcut$$"
hostVeth="tvlc$$h"
guestVeth="tvlc$$g"
subnet="10.250.$((($$ >> 6) % 256)).$((($$ % 64) * 4))"
hostAddress="${subnet%.*}.$((${subnet##*.} + 1))"
guestAddress="${subnet%.*}.$((${subnet##*.} + 2))"
if ip -4 -o addr show | grep -q " ${subnet%.*}\.$((${subnet##*.} + 1))/"; then
    fail "the subnet $subnet/30 is already in use here"
fi

work="$(mktemp -d /tmp/tavilo-bench-linkcut.XXXXXX)"
cleanUp() {
    stopAllStarted
    ip link del "$hostVeth" 2>/dev/null || true
    ip netns del "$namespace" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanUp EXIT
trap 'exit 130' INT TERM

ip netns add "$namespace"
ip link add "$hostVeth" type veth peer name "$guestVeth"
ip link set "$guestVeth" netns "$namespace"
ip addr add "$hostAddress/30" dev "$hostVeth"
ip link set "$hostVeth" up
ip -n "$namespace" addr add "$guestAddress/30" dev "$guestVeth"
ip -n "$namespace" link set "$guestVeth" up
ip -n "$namespace" link set lo up
setLink() { ip -n "$namespace" link set "$guestVeth" "$1"; }

startRendezvous "$hostAddress" "" "$work/backend.log" || fail "the rendezvous did not start"

mkdir -p "$work/shared"
log "Writing a ${mebibytes} MiB payload..."
bytes=$((mebibytes * 1024 * 1024))
head -c "$bytes" /dev/urandom >"$work/shared/payload.bin"
payloadDigest="$(sha256sum <"$work/shared/payload.bin")"
cutAtBytes=$((bytes * cutAtPercent / 100))

nowMicros() { echo "${EPOCHREALTIME/./}"; }
# The bytes the guest holds of the file: ours in its spool (*.part), TCP in curl's output.
heldBytes() {
    case "$1" in
    ours) find "$work/guest-cache" -name '*.part' -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { print s + 0 }' ;;
    tcp) stat -c %s "$work/received/payload.bin" 2>/dev/null || echo 0 ;;
    esac
}
# Waits until the guest holds at least $2 bytes while the process $3 runs; false otherwise.
waitForHeld() {
    local mode="$1" wanted="$2" client="$3"
    local deadline=$(($(nowMicros) + runTimeoutSecs * 1000000))
    while (($(heldBytes "$mode") < wanted)); do
        alive "$client" && (($(nowMicros) < deadline)) || return 1
        sleep "$sampleSecs"
    done
}

# The server's TCP connections on port $1, sampled until the process $2 ends: one line per
# connection and sample, "peer bytes_sent bytes_retrans bytes_acked".
sampleServerSockets() {
    local port="$1" client="$2"
    while alive "$client"; do
        ss -tinH "( sport = :$port )" | awk '
            /^[A-Z]/ { peer = $5; next }
            {
                sent = retrans = acked = 0
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^bytes_sent:/) sent = substr($i, 12)
                    else if ($i ~ /^bytes_retrans:/) retrans = substr($i, 15)
                    else if ($i ~ /^bytes_acked:/) acked = substr($i, 13)
                }
                if (peer != "") print peer, sent, retrans, acked
                peer = ""
            }'
        sleep "$ssSampleSecs"
    done
}
# From those samples: "bytes sent twice, connections". Every connection's retransmissions, and
# for each connection but the last its bytes sent and never acknowledged, which the next one
# sends again.
tcpSentTwice() {
    awk '
        !($1 in sent) { order[++count] = $1 }
        { sent[$1] = $2; retrans[$1] = $3; acked[$1] = $4 }
        END {
            twice = 0
            for (i = 1; i <= count; i++) {
                peer = order[i]
                twice += retrans[peer]
                if (i < count) twice += sent[peer] - retrans[peer] - acked[peer]
            }
            print twice, count
        }' "$1"
}

describeFailure() {
    log "link_cut_transfer: the $1 run failed: $2"
    for file in "$work"/*.log "$work"/*.err; do
        [[ -s "$file" ]] && { log "--- $(basename "$file")"; grep -av "█\|▀\|▄" "$file" | tail -n 30 >&2; }
    done
    exit 1
}

# Starts the server and the client for $1 and cuts the link; sets flowing (ms), twice (bytes)
# and connections.
transferOnce() {
    local mode="$1" server client url port sampler=""
    rm -rf "$work/received" "$work/guest-cache" "$work/host-cache" "$work/sockets"
    rm -f "$work/server.log" "$work/client.err"
    mkdir -p "$work/received"
    if [[ "$mode" == ours ]]; then
        XDG_CACHE_HOME="$work/host-cache" "$cli" send "$work/shared" >"$work/server.log" 2>&1 &
        server=$!
        started "$server"
        url="$(joinLinkOf "$work/server.log")"
        [[ -n "$url" ]] || describeFailure "$mode" "send printed no link"
        # ip netns exec replaces itself with timeout, so $! is the client.
        XDG_CACHE_HOME="$work/guest-cache" ip netns exec "$namespace" timeout "$runTimeoutSecs" \
            "$cli" receive --output "$work/received" "$url" payload.bin >/dev/null 2>"$work/client.err" &
        client=$!
    else
        port="$(freePortOn "$hostAddress")"
        "$cli" host --lifetime 1h --bind "$hostAddress" --port "$port" "$work/shared" >"$work/server.log" 2>&1 &
        server=$!
        started "$server"
        for ((i = 0; i < startTimeoutSecs * 20; i++)); do
            url="$(grep -am 1 "^http://$hostAddress:$port" "$work/server.log" || true)"
            [[ -n "$url" ]] && break
            sleep 0.05
        done
        [[ -n "$url" ]] || describeFailure "$mode" "host printed no URL"
        ip netns exec "$namespace" timeout "$runTimeoutSecs" curl -sS --fail -C - --retry 10 \
            --retry-all-errors --retry-delay 1 --connect-timeout 5 -o "$work/received/payload.bin" \
            "$url/download?path=payload.bin" 2>"$work/client.err" &
        client=$!
        sampleServerSockets "$port" "$client" >"$work/sockets" &
        sampler=$!
        started "$sampler"
    fi
    started "$client"

    waitForHeld "$mode" "$cutAtBytes" "$client" || describeFailure "$mode" "the guest never held ${cutAtPercent} %"
    setLink down
    sleep "$cutSecs"
    setLink up
    local back held
    back="$(nowMicros)"
    held="$(heldBytes "$mode")"
    local deadline=$((back + flowingTimeoutSecs * 1000000))
    flowing=""
    while [[ -z "$flowing" ]]; do
        if (($(heldBytes "$mode") >= held + flowingBytes)); then
            flowing=$((($(nowMicros) - back) / 1000))
        elif (($(nowMicros) > deadline)) || ! alive "$client"; then
            describeFailure "$mode" "no bytes flowed within ${flowingTimeoutSecs} s of the link coming back"
        else
            sleep "$sampleSecs"
        fi
    done

    local status=0
    wait "$client" || status=$?
    ended "$client"
    ((status == 0)) || describeFailure "$mode" "the guest exited with status $status"
    [[ "$(sha256sum <"$work/received/payload.bin")" == "$payloadDigest" ]] ||
        describeFailure "$mode" "the file that arrived differs from the shared one"

    if [[ "$mode" == ours ]]; then
        local sent="" line
        for ((i = 0; i < leavingTimeoutSecs * 20; i++)); do
            line="$(grep -aoE 'left after 1 file \([0-9]+ bytes sent\)' "$work/server.log" || true)"
            sent="$(grep -oE '[0-9]+ bytes' <<<"$line" | grep -oE '[0-9]+' || true)"
            [[ -n "$sent" ]] && break
            sleep 0.05
        done
        [[ -n "$sent" ]] || describeFailure "$mode" "send never reported the guest that left"
        twice=$((sent - bytes))
        connections=$(grep -ac 'Guest [0-9]* .*connected$' "$work/server.log" || true)
    else
        ended "$sampler"
        read -r twice connections < <(tcpSentTwice "$work/sockets")
    fi
    stop "$server"
    rm -f "$work/received/payload.bin"
}

calc() { awk "BEGIN { print $1 }"; }
# Median, minimum and maximum of the numbers on standard input.
spread() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }'; }

log "Load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
for mode in ours tcp; do : >"$work/$mode.flowing" && : >"$work/$mode.twice"; done
for ((run = 1; run <= runs; run++)); do
    for mode in ours tcp; do
        transferOnce "$mode"
        echo "$flowing" >>"$work/$mode.flowing"
        echo "$twice" >>"$work/$mode.twice"
        log "$(printf '%-4s %d/%d: bytes flowing %5d ms after the link came back; sent twice %d bytes (%.3f %%); %s' \
            "$mode" "$run" "$runs" "$flowing" "$twice" "$(calc "100 * $twice / $bytes")" \
            "$([[ $mode == ours ]] && echo "rejoined $((connections - 1)) times" || echo "$connections TCP connections")")"
    done
done
log "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

read -r oursFlowing oursFlowingMin oursFlowingMax < <(spread <"$work/ours.flowing")
read -r tcpFlowing tcpFlowingMin tcpFlowingMax < <(spread <"$work/tcp.flowing")
read -r oursTwice oursTwiceMin oursTwiceMax < <(spread <"$work/ours.twice")
read -r tcpTwice tcpTwiceMin tcpTwiceMax < <(spread <"$work/tcp.twice")
percent() { calc "100 * $1 / $bytes"; }
ratio() { if [[ "$(calc "($2 > 0) ? 1 : 0")" == 1 ]]; then printf '%.2fx' "$(calc "$1 / $2")"; else echo "n/a (TCP: 0)"; fi; }
echo "${mebibytes} MiB host -> guest over a veth, link down ${cutSecs} s at ${cutAtPercent} %, ${runs} runs each: median (min-max)"
echo "  link back to bytes flowing (${flowingBytes} bytes more on the guest; goal <= 2000 ms):"
printf '    tavilo-share send/receive: %6.0f ms (%.0f-%.0f)\n' "$oursFlowing" "$oursFlowingMin" "$oursFlowingMax"
printf '    TCP, curl -C - --retry:    %6.0f ms (%.0f-%.0f)\n' "$tcpFlowing" "$tcpFlowingMin" "$tcpFlowingMax"
echo "    ratio ours/TCP: $(ratio "$oursFlowing" "$tcpFlowing")"
echo "  sent twice, of the file (goal < 1 %):"
printf '    tavilo-share send/receive: %.3f %% (%.3f-%.3f)\n' "$(percent "$oursTwice")" "$(percent "$oursTwiceMin")" "$(percent "$oursTwiceMax")"
printf '    TCP, curl -C - --retry:    %.3f %% (%.3f-%.3f)\n' "$(percent "$tcpTwice")" "$(percent "$tcpTwiceMin")" "$(percent "$tcpTwiceMax")"
echo "    ratio ours/TCP: $(ratio "$oursTwice" "$tcpTwice")"
