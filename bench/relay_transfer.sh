#!/usr/bin/env bash
# Moves the same payload with `tavilo-share send` / `receive` between two network namespaces,
# directly (a route between them) and through a coturn relay in a third namespace (no route),
# alternating in one run; prints the median rates, their ratio and coturn's CPU time per
# relayed run. Needs root (network namespaces) and coturn (scripts/debian-packages.txt).
# Usage: [BUILD_DIR=build/dev] bench/relay_transfer.sh [mebibytes=512] [runs=3]
set -euo pipefail

mebibytes="${1:-512}"
runs="${2:-3}"
# A run slower than 1 MiB/s after a minute of slack counts as stuck.
runTimeoutSecs=$((60 + mebibytes))
startTimeoutSecs=60
secret="bench-relay-secret"

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repoRoot"
for tool in turnserver nsenter unshare ip ss; do
    if ! command -v "$tool" >/dev/null; then
        echo "relay_transfer: needs $tool (apt-get install coturn util-linux iproute2)" >&2
        exit 2
    fi
done
if [[ "$(id -u)" != 0 ]]; then
    echo "relay_transfer: network namespaces need root" >&2
    exit 2
fi

# shellcheck source=bench/internet_bench_support.sh
source "$repoRoot/bench/internet_bench_support.sh"
buildInternetPrograms

work="$(mktemp -d /tmp/tavilo-bench-relay.XXXXXX)"
network="$repoRoot/tests/support/relay_network.sh"
pids=()
cleanUp() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    "$network" down "$work"
    rm -rf "$work"
}
trap cleanUp EXIT
netOf() { echo "--net=/proc/$(cat "$work/$1.pid")/ns/net"; }
# In the foreground; what runs in the background is started with nsenter itself, so that $! is
# the program (nsenter replaces itself with it) and the clean-up ends it.
inside() {
    local name="$1"
    shift
    nsenter "$(netOf "$name")" -- "$@"
}

"$network" up "$work"
printf '%s\n' "$secret" >"$work/secret"
nsenter "$(netOf r)" -- turnserver -n --no-cli --no-tls --no-dtls --listening-ip=10.26.1.1 \
    --listening-ip=10.26.2.1 --relay-ip=10.26.1.1 --listening-port=3478 --use-auth-secret \
    --static-auth-secret="$secret" --realm=tavilo.bench --log-file=stdout --simple-log \
    --no-software-attribute --pidfile="$work/turnserver.pid" --userdb="$work/turndb" \
    >"$work/turnserver.log" 2>&1 &
relayPid=$!
pids+=("$relayPid")
nsenter "$(netOf r)" -- "$backendProgram" --bind 0.0.0.0 --port 9000 --turn-secret "$work/secret" \
    --turn-url "turn:10.26.1.1:3478?transport=udp" >"$work/backend.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    if inside r ss -lntu | grep -q "10.26.1.1:3478" && grep -q "^export" "$work/backend.log"; then
        break
    fi
    sleep 0.1
done

mkdir -p "$work/shared"
echo "Writing a ${mebibytes} MiB payload..."
head -c $((mebibytes * 1024 * 1024)) /dev/urandom >"$work/shared/payload.bin"
payloadDigest="$(sha256sum <"$work/shared/payload.bin")"

# CPU seconds (user + system) the relay has used so far.
relayCpuSeconds() {
    awk -v tick="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / tick }' "/proc/$relayPid/stat"
}

# One transfer; prints the payload's seconds from the connection to the receiver's exit.
transferOnce() {
    local mode="$1"
    "$network" route "$work" "$([[ "$mode" == direct ]] && echo on || echo off)"
    rm -rf "$work/received" "$work/cache"
    FIREBASE_AUTH_EMULATOR_HOST=10.26.1.1:9000 FIREBASE_DATABASE_EMULATOR_HOST=10.26.1.1:9000 \
        XDG_CACHE_HOME="$work/cache" nsenter "$(netOf a)" -- "$cli" send "$work/shared" \
        >"$work/send.log" 2>&1 &
    local sender=$!
    # The join link is the sender's first line on standard output.
    local link=""
    for _ in $(seq "$((startTimeoutSecs * 20))"); do
        link="$(grep -am 1 '^https://.*/join#' "$work/send.log" || true)"
        [[ -n "$link" ]] && break
        sleep 0.05
    done
    local connected="" route=""
    while IFS= read -r line; do
        case "$line" in
        "Direct connection established") connected="$(date +%s.%N)" ;;
        "Direct connection" | Relayed*) route="$line" ;;
        esac
    done < <(FIREBASE_AUTH_EMULATOR_HOST=10.26.2.1:9000 FIREBASE_DATABASE_EMULATOR_HOST=10.26.2.1:9000 \
        XDG_CACHE_HOME="$work/cache" inside b timeout "$runTimeoutSecs" "$cli" receive \
        --output "$work/received" "$link" 2>"$work/receive.err")
    local ended
    ended="$(date +%s.%N)"
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
    if [[ -z "$connected" || "$(sha256sum <"$work/received/payload.bin" 2>/dev/null)" != "$payloadDigest" ]]; then
        echo "relay_transfer: the $mode run did not deliver the payload (link $link):" >&2
        cat "$work/receive.err" >&2
        grep -av "█\|▀\|▄" "$work/send.log" >&2
        exit 1
    fi
    echo "$(awk -v a="$connected" -v b="$ended" 'BEGIN { print b - a }') $route"
}

calc() { awk "BEGIN { print $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/direct"
: >"$work/relayed"
: >"$work/relayCpu"
bytes=$((mebibytes * 1024 * 1024))
for ((run = 1; run <= runs; run++)); do
    for mode in direct relayed; do
        before="$(relayCpuSeconds)"
        result="$(transferOnce "$mode")"
        seconds="${result%% *}"
        route="${result#* }"
        after="$(relayCpuSeconds)"
        rate="$(calc "$bytes / 1000000 / $seconds")"
        cpu="$(calc "$after - $before")"
        echo "$rate" >>"$work/$mode"
        if [[ "$mode" == relayed ]]; then echo "$cpu" >>"$work/relayCpu"; fi
        printf '%s %d/%d: %.1f MB/s (%s), coturn CPU %.2f s\n' "$mode" "$run" "$runs" "$rate" \
            "$route" "$cpu" >&2
    done
done

direct="$(median <"$work/direct")"
relayed="$(median <"$work/relayed")"
cpu="$(median <"$work/relayCpu")"
echo "${mebibytes} MiB host -> guest between two network namespaces, median of ${runs} runs each (MB = 10^6 bytes):"
printf '  direct (routed):          %.1f MB/s\n' "$direct"
printf '  relayed (coturn, UDP):    %.1f MB/s\n' "$relayed"
printf '  ratio relayed / direct:   %.2fx\n' "$(calc "$relayed / $direct")"
printf '  coturn CPU per relayed run: %.2f s (user + system)\n' "$cpu"
