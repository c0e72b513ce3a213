#!/usr/bin/env bash
# Downloads one test file over loopback from nginx (2 workers, sendfile on), lighttpd and
# `tavilo-share host`, taking turns in alternating order, and prints the median throughput of
# each with its range, the ratio ours/best anchor of the medians and of each round, for:
# (a) one whole download, (b) the file in sequential 8 MiB ranges over one keep-alive
# connection, (c) 8 parallel whole downloads, with each server's peak memory during (c) and
# the anonymous part of it. The servers share the same CPUs and the clients run
# on others (see lan_bench_support.sh: SERVER_CPUS, CLIENT_CPUS).
#
# Environment: RUNS (default 5), FILE_MIB (default 2048), TAVILO_SHARE (the program to test;
# default: build/release/cli/tavilo-share, built here if missing), BENCH_DIR (where the test
# file is written; default: a new folder under /tmp).
set -euo pipefail

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${RUNS:-5}"
fileMiB="${FILE_MIB:-2048}"
fileBytes=$((fileMiB * 1024 * 1024))
rangeBytes=$((8 * 1024 * 1024))
parallel=8
# Every transfer is bounded in time; a stuck server fails the run instead of hanging it.
transferTimeoutSecs=300

log() { printf '%s\n' "$*" >&2; }
fail() {
    log "lan_download: $*"
    exit 1
}

for tool in curl python3 sha256sum; do
    command -v "$tool" >/dev/null || fail "$tool is required"
done

work="$(mktemp -d "${BENCH_DIR:-/tmp}/tavilo-lan-bench.XXXXXX")"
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
log "Writing a ${fileMiB} MiB test file"
head -c "$fileBytes" /dev/urandom >"$share/big.bin"
# nginx's workers may run as another user.
chmod 755 "$work" "$share"
chmod 644 "$share/big.bin"
expectedSum="$(sha256sum "$share/big.bin" | cut -d' ' -f1)"

startFileServers big.bin

# Both serve the file byte for byte before anything is timed.
for url in "$nginxUrl" "$lighttpdUrl" "$oursUrl"; do
    sum="$(curl -sS --fail --max-time "$transferTimeoutSecs" "$url" | sha256sum | cut -d' ' -f1)"
    [[ "$sum" == "$expectedSum" ]] || fail "wrong content from $url"
done

now() { date +%s.%N; }

# Prints MiB/s of one whole download.
whole() {
    local result
    result="$(pinClient curl -sS --fail --max-time "$transferTimeoutSecs" -o /dev/null \
        -w '%{http_code} %{size_download} %{time_total}' "$1")"
    read -r code size secs <<<"$result"
    [[ "$code" == 200 && "$size" == "$fileBytes" ]] || fail "whole download: $result from $1"
    python3 -c "print($fileBytes / 1048576 / $secs)"
}

# Prints MiB/s of the file fetched in sequential ranges by one curl over one connection, and
# adds each range's time to its first byte (µs: the server's turnaround) to $work/firstByte.$2.
ranged() {
    local config="$work/ranges.cfg" start end
    : >"$config"
    for ((start = 0; start < fileBytes; start += rangeBytes)); do
        end=$((start + rangeBytes - 1))
        ((end < fileBytes)) || end=$((fileBytes - 1))
        ((start == 0)) || echo next >>"$config"
        printf 'url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\nwrite-out = "%%{http_code} %%{size_download} %%{num_connects} %%{time_starttransfer}\\n"\n' \
            "$1" "$start" "$end" >>"$config"
    done
    local begin finish checks
    begin="$(now)"
    checks="$(pinClient curl -sS --max-time "$transferTimeoutSecs" -K "$config")"
    finish="$(now)"
    # Every answer is 206, the sizes add up to the file, and only one connection was opened.
    awk -v bytes="$fileBytes" '{ if ($1 != 206) bad = 1; total += $2; connects += $3 }
        END { exit !(bad == 0 && total == bytes && connects == 1) }' <<<"$checks" ||
        fail "ranged download from $1 was not 206 ranges over one connection"
    awk '{ printf "%.0f\n", $4 * 1e6 }' <<<"$checks" >>"$work/firstByte.$2"
    python3 -c "print($fileBytes / 1048576 / ($finish - $begin))"
}

# Prints the total MiB/s of parallel whole downloads.
parallelWhole() {
    local begin finish pids=() i
    begin="$(now)"
    for ((i = 0; i < parallel; i++)); do
        pinClient curl -sS --fail --max-time "$transferTimeoutSecs" -o /dev/null \
            -w '%{http_code} %{size_download}\n' "$1" >"$work/parallel.$i" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "a parallel download from $1 failed"
    done
    finish="$(now)"
    for ((i = 0; i < parallel; i++)); do
        [[ "$(cat "$work/parallel.$i")" == "200 $fileBytes" ]] || fail "parallel download $i from $1"
    done
    python3 -c "print($parallel * $fileBytes / 1048576 / ($finish - $begin))"
}

declare -A results ratios peaks anonPeaks pids
pids=([nginx]="$nginxPid" [lighttpd]="$lighttpdPid" [ours]="$oursPid")
log "Load average at the start: $(loadAverage)"
for ((run = 1; run <= runs; run++)); do
    read -ra order <<<"$(roundOrder "$run")"
    for test in whole ranged parallelWhole; do
        declare -A round=()
        for server in "${order[@]}"; do
            case "$server" in
            nginx) url="$nginxUrl" ;;
            lighttpd) url="$lighttpdUrl" ;;
            ours) url="$oursUrl" ;;
            esac
            if [[ "$test" == parallelWhole ]]; then
                resetPeakMemory "${pids[$server]}"
                "$test" "$url" >"$work/value" &
                testPid=$!
                anon="$(sampleAnonMiB "${pids[$server]}" "$testPid")"
                wait "$testPid" || fail "$test against $server failed"
                value="$(cat "$work/value")"
                peaks[$server]+="$(peakMemoryMiB "${pids[$server]}") "
                anonPeaks[$server]+="$anon "
            else
                value="$("$test" "$url" "$server")"
            fi
            round[$server]="$value"
            results[$test.$server]+="$value "
            log "run $run $test $server: $(printf '%.0f' "$value") MiB/s (load: $(loadAverage))"
        done
        # Within one round the servers ran moments apart, so this ratio is the least swayed by
        # a load that changes over the run.
        ratios[$test]+="$(python3 -c "print(f'{${round[ours]} / max(${round[nginx]}, ${round[lighttpd]}):.3f}')") "
    done
done
log "Load average at the end: $(loadAverage)"

# "median (min-max)" of the numbers given, with the format given for each.
spread() {
    local m lo hi
    read -r m lo hi < <(medianMinMax <<<"$2")
    printf "$1 ($1-$1)" "$m" "$lo" "$hi"
}

printf '\n%d rounds, %d MiB file, loopback, MiB/s (higher is better): median (min-max);\n' "$runs" "$fileMiB"
printf 'servers on CPUs %s, clients on %s; rounds in alternating order; load average at the end %s\n' \
    "${serverCpus:-any}" "${clientCpus:-any}" "$(loadAverage)"
printf '%-40s %-18s %-18s %-18s %-9s %s\n' "" nginx lighttpd ours "ours/best" "ours/best per round"
for test in whole ranged parallelWhole; do
    case "$test" in
    whole) label="(a) one whole download" ;;
    ranged) label="(b) 8 MiB ranges, one keep-alive conn." ;;
    parallelWhole) label="(c) $parallel parallel downloads (total)" ;;
    esac
    n="$(median <<<"${results[$test.nginx]}")"
    l="$(median <<<"${results[$test.lighttpd]}")"
    o="$(median <<<"${results[$test.ours]}")"
    printf '%-40s %-18s %-18s %-18s %8.2fx %s\n' "$label" \
        "$(spread %.0f "${results[$test.nginx]}")" "$(spread %.0f "${results[$test.lighttpd]}")" \
        "$(spread %.0f "${results[$test.ours]}")" "$(python3 -c "print($o / max($n, $l))")" \
        "$(spread %.2fx "${ratios[$test]}")"
    echo "    per round, ours/best: ${ratios[$test]}"
done
n="$(median <"$work/firstByte.nginx")"
l="$(median <"$work/firstByte.lighttpd")"
o="$(median <"$work/firstByte.ours")"
printf '%-40s %-18.0f %-18.0f %-18.0f %8.2fx\n' "(b) first byte of a range, us (median)" "$n" "$l" "$o" \
    "$(python3 -c "print($o / min($n, $l))")"
echo "    (first byte: ours/best, lower is better)"
n="$(median <<<"${peaks[nginx]}")"
l="$(median <<<"${peaks[lighttpd]}")"
o="$(median <<<"${peaks[ours]}")"
printf '%-40s %-18s %-18s %-18s %8.2fx\n' "peak memory during (c), MiB" "$(spread %.1f "${peaks[nginx]}")" \
    "$(spread %.1f "${peaks[lighttpd]}")" "$(spread %.1f "${peaks[ours]}")" "$(python3 -c "print($o / $n)")"
n="$(median <<<"${anonPeaks[nginx]}")"
l="$(median <<<"${anonPeaks[lighttpd]}")"
o="$(median <<<"${anonPeaks[ours]}")"
printf '%-40s %-18s %-18s %-18s %8.2fx\n' "  of which anonymous (sampled), MiB" "$(spread %.1f "${anonPeaks[nginx]}")" \
    "$(spread %.1f "${anonPeaks[lighttpd]}")" "$(spread %.1f "${anonPeaks[ours]}")" \
    "$(python3 -c "print($o / max($n, 0.1))")"
echo "(peak memory: ours/nginx; the goal is at most 2x)"
