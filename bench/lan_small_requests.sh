#!/usr/bin/env bash
# Fetches a 1 KiB file over and over with wrk from nginx (sendfile on, one worker per core) and
# from `tavilo-share host`, alternating between the two, and prints the median request rate of
# each with the ratio ours/nginx.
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
oursPid=""
cleanup() {
    [[ -n "$nginxPid" ]] && kill "$nginxPid" 2>/dev/null && wait "$nginxPid" 2>/dev/null
    [[ -n "$oursPid" ]] && kill "$oursPid" 2>/dev/null && wait "$oursPid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

source "$repoRoot/bench/lan_bench_support.sh"

nginx="$(findNginx)"
ours="$(findOurs)"

share="$work/share"
mkdir -p "$share"
head -c 1024 /dev/urandom >"$share/small.bin"
# nginx's workers may run as another user.
chmod 755 "$work" "$share"
chmod 644 "$share/small.bin"

startFileServers small.bin

# Both serve the file byte for byte before anything is timed.
for url in "$nginxUrl" "$oursUrl"; do
    cmp -s <(curl -sS --fail --max-time 10 "$url") "$share/small.bin" || fail "wrong content from $url"
done

# Prints the request rate of one wrk run; a run with errors or non-2xx answers fails.
rate() {
    local output
    output="$(timeout $((secondsPerRun + 30)) wrk -t"$threads" -c"$connections" -d"${secondsPerRun}s" "$1")" ||
        fail "wrk failed against $1"
    if grep -qE 'Socket errors|Non-2xx' <<<"$output"; then
        fail "errors against $1: $output"
    fi
    awk '/^Requests\/sec:/ { print $2 }' <<<"$output"
}

declare -A results
for ((run = 1; run <= runs; run++)); do
    # Alternate who goes first, so that drift on a shared machine hits both alike.
    if ((run % 2)); then order=(nginx ours); else order=(ours nginx); fi
    for server in "${order[@]}"; do
        url="$nginxUrl"
        [[ "$server" == ours ]] && url="$oursUrl"
        value="$(rate "$url")"
        results[$server]+="$value "
        log "run $run $server: $(printf '%.0f' "$value") requests/s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
n="$(median <<<"${results[nginx]}")"
o="$(median <<<"${results[ours]}")"
paired="$(python3 -c "import statistics; n = '${results[nginx]}'.split(); o = '${results[ours]}'.split(); print(statistics.median(float(b) / float(a) for a, b in zip(n, o)))")"
printf '\n1 KiB file, wrk -t%d -c%d, %d s per run, median of %d runs, requests/s (higher is better)\n' \
    "$threads" "$connections" "$secondsPerRun" "$runs"
printf '%10s %10s %12s %8s\n' nginx ours "ours/nginx" paired
printf '%10.0f %10.0f %11.2fx %7.2fx\n' "$n" "$o" "$(python3 -c "print($o / $n)")" "$paired"
