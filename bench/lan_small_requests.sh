#!/usr/bin/env bash
# Fetches a 1 KiB file over and over with wrk from nginx (2 workers, sendfile on), lighttpd and
# `tavilo-share host`, taking turns, and prints the median request rate and 99th-percentile
# latency of each with the ratios to nginx. The servers share the same CPUs and wrk runs on
# others (see lan_bench_support.sh: SERVER_CPUS, CLIENT_CPUS).
#
# One wrk client holds CONNECTIONS connections from one address; a LAN share caps a client at
# 32, so both servers are measured at 32 by default (the ratio is what counts).
#
# Environment: RUNS (default 3), SECONDS_PER_RUN (default 10), CONNECTIONS (default 32),
# THREADS (wrk threads, default 2), TAVILO_SHARE (the program to test; default:
# build/release/cli/tavilo-share, built here if missing). Needs wrk (apt-get install wrk).
set -euo pipefail

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${RUNS:-3}"
secondsPerRun="${SECONDS_PER_RUN:-10}"
connections="${CONNECTIONS:-32}"
threads="${THREADS:-2}"

log() { printf '%s\n' "$*" >&2; }
fail() {
    log "lan_small_requests: $*"
    exit 1
}

for tool in curl wrk python3; do
    command -v "$tool" >/dev/null || fail "$tool is required (apt-get install $tool)"
done

work="$(mktemp -d /tmp/tavilo-small-bench.XXXXXX)"
nginxPid=""
lighttpdPid=""
oursPid=""
cleanup() {
    [[ -n "$nginxPid" ]] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null || true
    [[ -n "$lighttpdPid" ]] && kill "$lighttpdPid" 2>/dev/null && wait "$lighttpdPid" 2>/dev/null || true
    [[ -n "$oursPid" ]] && kill "$oursPid" 2>/dev/null && wait "$oursPid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$repoRoot/bench/lan_bench_support.sh"

nginx="$(findNginx)"
lighttpd="$(findLighttpd)"
ours="$(findOurs)"

share="$work/share"
mkdir -p "$share"
head -c 1024 /dev/urandom >"$share/small.bin"
# nginx's workers may run as another user.
chmod 755 "$work" "$share"
chmod 644 "$share/small.bin"

startFileServers small.bin

# Both serve the file byte for byte before anything is timed.
for url in "$nginxUrl" "$lighttpdUrl" "$oursUrl"; do
    cmp -s <(curl -sS --fail --max-time 10 "$url") "$share/small.bin" || fail "wrong content from $url"
done

# Prints the request rate and the 99th-percentile latency in ms of one wrk run; a run with
# errors or non-2xx answers fails.
rate() {
    local output
    output="$(pinClient timeout $((secondsPerRun + 30)) wrk --latency -t"$threads" -c"$connections" \
        -d"${secondsPerRun}s" "$1")" || fail "wrk failed against $1"
    if grep -qE 'Socket errors|Non-2xx' <<<"$output"; then
        fail "errors against $1: $output"
    fi
    awk '/^Requests\/sec:/ { rate = $2 }
        $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
            p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v }
        END { print rate, p99 }' <<<"$output"
}

servers=(nginx lighttpd ours)
declare -A rates p99s
for ((run = 1; run <= runs; run++)); do
    # Rotate who goes first, so that drift on a shared machine hits all alike.
    order=("${servers[@]:run % 3}" "${servers[@]:0:run % 3}")
    for server in "${order[@]}"; do
        case "$server" in
        nginx) url="$nginxUrl" ;;
        lighttpd) url="$lighttpdUrl" ;;
        ours) url="$oursUrl" ;;
        esac
        read -r value p99 <<<"$(rate "$url")"
        rates[$server]+="$value "
        p99s[$server]+="$p99 "
        log "run $run $server: $(printf '%.0f' "$value") requests/s, p99 $p99 ms (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '\n1 KiB file, wrk -t%d -c%d, %d s per run, median of %d runs; servers on CPUs %s, wrk on %s\n' \
    "$threads" "$connections" "$secondsPerRun" "$runs" "${serverCpus:-any}" "${clientCpus:-any}"
printf '%-22s %10s %10s %10s %12s\n' "" nginx lighttpd ours "ours/nginx"
n="$(median <<<"${rates[nginx]}")"
l="$(median <<<"${rates[lighttpd]}")"
o="$(median <<<"${rates[ours]}")"
printf '%-22s %10.0f %10.0f %10.0f %11.2fx\n' "requests/s (higher)" "$n" "$l" "$o" "$(python3 -c "print($o / $n)")"
n="$(median <<<"${p99s[nginx]}")"
l="$(median <<<"${p99s[lighttpd]}")"
o="$(median <<<"${p99s[ours]}")"
printf '%-22s %10.2f %10.2f %10.2f %11.2fx\n' "p99 latency ms (lower)" "$n" "$l" "$o" "$(python3 -c "print($o / $n)")"
echo "(goals: rate at least 1.0x nginx, p99 within 2x nginx)"
