#!/usr/bin/env bash
# Moves one file host -> guest over three paths in one go and compares our Internet transfer
# with plain TCP and with two Chromium peers on each:
#   - loopback: one network namespace (a veth's address; the kernel keeps it on its loopback);
#   - delayed: two namespaces joined by a tap each, vde_switch on the host's and wirefilter on
#     the guest's, RTT_MS of round trip and no loss added (the kernel here has no netem);
#   - lossy: the same link with LOSS_PER_MILLE of the packets dropped at random by nftables on
#     the guest's side, in each direction.
# Each path is checked before its runs: ping's round trip and losses; and what the link itself
# lost (counted at both taps, per case and in all) and what nftables dropped are printed with
# the rates. On each path and run, in turn:
#   - ours, one connection: `tavilo-share send --lanes 1` / `receive --lanes 1`;
#   - ours with lanes: `send` / `receive` as they choose (skipped, and said so, when this
#     build's receive has no --lanes);
#   - TCP: `curl` against `tavilo-share host` (LAN mode) in the host's namespace;
#   - Chromium: two browsers, one per namespace (bench/webrtc_chromium_pair.mjs).
# Ours is timed from the first byte in the guest's spool to the file placed, TCP by curl. Every
# file arrives byte-exact (sha256) or the benchmark fails; Chromium checks each message's size
# and order. Prints per path and case the median MB/s (MB = 10^6 bytes) with min-max and
# spread, the guest's peak resident memory for ours (VmHWM of receive), and the ratios of the
# goals. Needs root (network namespaces), vde2's switch and wirefilter, nftables and ping.
#
# One connection with that loss moves well under 1 MB/s (so do Chromium's peers), so that at
# 512 MiB the lossy path's runs take most of the time; LOSSY_MEBIBYTES makes its file smaller.
#
# Usage: [BUILD_DIR=build/release] bench/webrtc_paths.sh [mebibytes=512] [runs=3]
# Environment: PATHS (loopback,delayed,lossy), RTT_MS (50), LOSS_PER_MILLE (5),
# LOSSY_MEBIBYTES (mebibytes), CASES (one,lanes,tcp,chromium: the cases to run), LANES (the
# lanes case with `--lanes N` on both ends instead of the count the guest probes).
set -euo pipefail

mebibytes="${1:-512}"
lossyMebibytes="${LOSSY_MEBIBYTES:-$mebibytes}"
runs="${2:-3}"
selectedPaths="${PATHS:-loopback,delayed,lossy}"
rttMs="${RTT_MS:-50}"
lossPerMille="${LOSS_PER_MILLE:-5}"
# A run slower than 0.1 MiB/s after a minute of slack counts as stuck: one connection with
# loss and distance is not far above that.
runSlackSecs=60
runSecsPerMib=10
# How long receive may take to exit once its file is in place.
closeTimeoutSecs=30
sampleSecs=0.02
pingCount=1000
pingIntervalSecs=0.002
pingWaitSecs=5
# A link up to this much slower than asked, at rest, is still the path asked for.
rttToleranceMs=10

log() { printf '%s\n' "$*" >&2; }
fail() {
    log "webrtc_paths: $*"
    exit 1
}

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repoRoot"
for tool in ip nft ping curl sha256sum python3 node vde_switch wirefilter; do
    command -v "$tool" >/dev/null ||
        fail "needs $tool (scripts/debian-packages.txt: iproute2 nftables iputils-ping curl" \
            "vde-switch vde-wirefilter)"
done
[[ "$(id -u)" == 0 ]] || fail "network namespaces need root"
for number in "$mebibytes" "$lossyMebibytes" "$runs"; do
    [[ "$number" =~ ^[1-9][0-9]*$ ]] || fail "sizes and runs are positive integers, not $number"
done
for path in ${selectedPaths//,/ }; do
    [[ "$path" =~ ^(loopback|delayed|lossy)$ ]] || fail "no path $path (loopback, delayed, lossy)"
done
if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
    (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null)
fi

# shellcheck source=bench/internet_bench_support.sh
source "$repoRoot/bench/internet_bench_support.sh"
buildInternetPrograms

# Whether both ends of this build take --lanes: the help of send and of receive lists it (the
# help of one command may print every command's: only its own section counts).
usageOf() {
    "$cli" "$1" --help | awk -v command="$1" '/^Usage: tavilo-share /{ on = ($3 == command) } on'
}
if usageOf receive | grep -q -- '--lanes' && usageOf send | grep -q -- '--lanes'; then
    IFS=, read -r -a cases <<<"${CASES:-one,lanes,tcp,chromium}"
    oneConnection="--lanes 1"
    laneConnections="${LANES:+--lanes $LANES}"
else
    cases=(one tcp chromium)
    oneConnection=""
    log "This build's receive has no --lanes: of ours, only the one-connection case runs."
fi

# Names of this process's own, so that another run or the tests may exist meanwhile; the
# addresses live only inside these namespaces.
loopNs="tvlpl$$"
hostNs="tvlph$$"
guestNs="tvlpg$$"
hostTap="tvph$$"
guestTap="tvpg$$"
loopVeth="tvpl$$"
hostAddress="10.251.0.1"
guestAddress="10.251.0.2"

work="$(mktemp -d /tmp/tavilo-bench-paths.XXXXXX)"
cleanUp() {
    stopAllStarted
    local namespace
    for namespace in "$loopNs" "$hostNs" "$guestNs"; do
        ip netns del "$namespace" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanUp EXIT
trap 'exit 130' INT TERM

newNamespace() {
    ip netns add "$1"
    ip -n "$1" link set lo up
    # IPv4 only, so that no peer pairs over a link-local IPv6 address instead.
    ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
        net.ipv6.conf.default.disable_ipv6=1
}

# The loopback path: both ends in one namespace, with a veth's address for the peers to gather
# (libnice and Chromium skip lo).
buildLoopback() {
    newNamespace "$loopNs"
    ip -n "$loopNs" link add "${loopVeth}a" type veth peer name "${loopVeth}b"
    ip -n "$loopNs" addr add "$hostAddress/30" dev "${loopVeth}a"
    ip -n "$loopNs" link set "${loopVeth}a" up
    ip -n "$loopNs" link set "${loopVeth}b" up
    senderNs="$loopNs" receiverNs="$loopNs" serverAddress="$hostAddress"
}

# The delayed path: a tap in each namespace, the host's on a vde_switch, the guest's on a
# wirefilter plugged into that switch, half the round trip in each direction. The switch's
# socket is a path, which both namespaces reach.
buildDelayed() {
    newNamespace "$hostNs"
    newNamespace "$guestNs"
    mkfifo "$work/console"
    # Both programs read commands from standard input and end at its end: a pipe that this
    # script holds open keeps them going.
    exec {consoleFd}<>"$work/console"
    ip netns exec "$hostNs" vde_switch --hub --tap "$hostTap" --sock "$work/switch" \
        <"$work/console" >"$work/switch.log" 2>&1 &
    started $!
    waitFor "the switch" test -S "$work/switch/ctl"
    ip netns exec "$guestNs" wirefilter -v "$work/switch:tap://$guestTap" -d "$((rttMs / 2))" \
        <"$work/console" >"$work/wirefilter.log" 2>&1 &
    started $!
    waitFor "the wirefilter" ip -n "$guestNs" link show "$guestTap"
    ip -n "$hostNs" addr add "$hostAddress/30" dev "$hostTap"
    ip -n "$hostNs" link set "$hostTap" up
    ip -n "$guestNs" addr add "$guestAddress/30" dev "$guestTap"
    ip -n "$guestNs" link set "$guestTap" up
    senderNs="$hostNs" receiverNs="$guestNs" serverAddress="$hostAddress"
}

# The lossy path: the delayed one, with nftables dropping packets at random in the guest's
# namespace as they arrive and as they leave, each drop counted.
addLoss() {
    ip netns exec "$guestNs" nft -f - <<EOF
table inet tavilo_bench_loss {
    counter arriving {}
    counter arrivingDropped {}
    counter leaving {}
    counter leavingDropped {}
    chain input {
        type filter hook input priority 0; policy accept;
        iifname "$guestTap" counter name arriving
        iifname "$guestTap" numgen random mod 1000 < $lossPerMille counter name arrivingDropped drop
    }
    chain output {
        type filter hook output priority 0; policy accept;
        oifname "$guestTap" counter name leaving
        oifname "$guestTap" numgen random mod 1000 < $lossPerMille counter name leavingDropped drop
    }
}
EOF
}

waitFor() {
    local what="$1" i
    shift
    for ((i = 0; i < startTimeoutSecs * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "$what did not start: $(cat "$work"/*.log 2>/dev/null)"
}

# Packets the namespace $1 handed the tap whose statistics are in $2, dropped there or sent.
sentBy() {
    ip netns exec "$1" awk '{ s += $1 } END { print s }' "$2/tx_packets" "$2/tx_dropped"
}
# Packets that one namespace handed its tap and the other's tap received ("sentHost
# receivedGuest sentGuest receivedHost"): what the link lost between them, a tap's own drops
# (its queue full while the switch or the wirefilter lags) included.
linkCounters() {
    local host="/sys/class/net/$hostTap/statistics" guest="/sys/class/net/$guestTap/statistics"
    echo "$(sentBy "$hostNs" "$host")" "$(ip netns exec "$guestNs" cat "$guest/rx_packets")" \
        "$(sentBy "$guestNs" "$guest")" "$(ip netns exec "$hostNs" cat "$host/rx_packets")"
}
nftPackets() {
    ip netns exec "$guestNs" nft list counter inet tavilo_bench_loss "$1" |
        grep -oE 'packets [0-9]+' | grep -oE '[0-9]+'
}

calc() { awk "BEGIN { print $1 }"; }
# Runs the arguments in the background and waits for them, so that a signal to this script is
# handled at once rather than when they end; returns their exit status.
waitedFor() {
    "$@" &
    local pid=$! status=0
    started "$pid"
    wait "$pid" || status=$?
    ended "$pid"
    return "$status"
}
nowMicros() { echo "${EPOCHREALTIME/./}"; }

# Pings the host from the guest's side; prints "loss% min avg max" (ms) and checks the round
# trip against the path's.
checkPing() {
    local wanted="$1" summary loss rtt
    ip netns exec "$receiverNs" ping -c 3 -W "$pingWaitSecs" "$serverAddress" >/dev/null || true
    summary="$(ip netns exec "$receiverNs" ping -q -c "$pingCount" -i "$pingIntervalSecs" \
        -W "$pingWaitSecs" "$serverAddress" || true)"
    loss="$(grep -oE '[0-9.]+% packet loss' <<<"$summary" | grep -oE '^[0-9.]+')"
    rtt="$(grep -oE '= [0-9.]+/[0-9.]+/[0-9.]+' <<<"$summary" | tr -d '= ' | tr '/' ' ')"
    [[ -n "$loss" && -n "$rtt" ]] || fail "ping across the path failed: $summary"
    read -r rttMin rttAvg rttMax <<<"$rtt"
    pingLoss="$loss"
    local outside="($rttMin < $wanted - 1 || $rttMin > $wanted + $rttToleranceMs) ? 1 : 0"
    if [[ -n "$wanted" && "$(calc "$outside")" == 1 ]]; then
        fail "the path's round trip is ${rttMin} ms at least, not ${wanted} ms"
    fi
}

# Of the current run (caseName on pathName).
runFailed() {
    log "webrtc_paths: the $caseName run on the $pathName path failed: $1"
    local file
    for file in "$work"/run/*.log "$work"/run/*.err; do
        [[ -s "$file" ]] || continue
        log "--- $(basename "$file")"
        grep -av "█\|▀\|▄" "$file" | tail -n 30 >&2
    done
    exit 1
}

# Peak resident memory of the process $1 so far, in KiB (0 once it is gone).
peakRssKib() {
    local key value _
    while read -r key value _; do
        [[ "$key" == VmHWM: ]] && { echo "$value"; return; }
    done 2>/dev/null <"/proc/$1/status"
    echo 0
}

# One transfer with our send/receive on the current path, $1 extra arguments for both ends
# ("--lanes 1" or none); sets seconds, peakKib and lanesSeen (the most connections receive
# said it was receiving over, "Receiving over N connections.").
transferOurs() {
    local laneArguments=($1) server client link run="$work/run"
    rm -rf "$run" && mkdir -p "$run/received"
    # `ip netns exec` replaces itself with the program, so $! is the program.
    XDG_CACHE_HOME="$run/host-cache" ip netns exec "$senderNs" "$cli" send "${laneArguments[@]}" \
        "$shared" >"$run/send.log" 2>&1 &
    server=$!
    started "$server"
    link="$(joinLinkOf "$run/send.log")"
    [[ -n "$link" ]] || runFailed "send printed no link"
    XDG_CACHE_HOME="$run/guest-cache" ip netns exec "$receiverNs" "$cli" receive \
        "${laneArguments[@]}" --output "$run/received" "$link" payload.bin \
        >"$run/receive.log" 2>"$run/receive.err" &
    client=$!
    started "$client"

    local deadline=$(($(nowMicros) + runTimeoutSecs * 1000000)) first="" placed="" sampleKib
    peakKib=0
    while [[ -z "$placed" ]]; do
        alive "$client" || runFailed "receive ended before the file was in place"
        (($(nowMicros) < deadline)) || runFailed "no file after ${runTimeoutSecs} s"
        if [[ -z "$first" && -n "$(find "$run/guest-cache" -name '*.part' -size +0 2>/dev/null)" ]]
        then
            first="$(nowMicros)"
        fi
        [[ -e "$run/received/payload.bin" ]] && placed="$(nowMicros)"
        sampleKib="$(peakRssKib "$client")"
        ((sampleKib > peakKib)) && peakKib="$sampleKib"
        [[ -n "$placed" ]] || sleep "$sampleSecs"
    done
    [[ -n "$first" ]] || runFailed "no partial file in the guest's cache before the file was placed"
    local i
    for ((i = 0; i < closeTimeoutSecs * 10; i++)); do
        alive "$client" || break
        sleep 0.1
    done
    alive "$client" && runFailed "receive did not exit ${closeTimeoutSecs} s after placing the file"
    local status=0
    wait "$client" || status=$?
    ended "$client"
    ((status == 0)) || runFailed "receive exited with status $status"
    [[ "$(sha256sum <"$run/received/payload.bin")" == "$payloadDigest" ]] ||
        runFailed "the file that arrived differs from the shared one"
    stop "$server"
    seconds="$(calc "($placed - $first) / 1000000")"
    lanesSeen="$(grep -aoE 'over [0-9]+ connections?' "$run/receive.log" | grep -oE '[0-9]+' |
        sort -n | tail -n 1 || true)"
}

# One download with curl from `tavilo-share host` in the sender's namespace; sets seconds.
transferTcp() {
    local server port url run="$work/run" timing
    rm -rf "$run" && mkdir -p "$run"
    port="$(freePortOn "$serverAddress" "$senderNs")"
    ip netns exec "$senderNs" "$cli" host --lifetime 1h --bind "$serverAddress" --port "$port" \
        "$shared" >"$run/host.log" 2>&1 &
    server=$!
    started "$server"
    local i
    for ((i = 0; i < startTimeoutSecs * 20; i++)); do
        url="$(grep -am 1 "^http://$serverAddress:$port" "$run/host.log" || true)"
        [[ -n "$url" ]] && break
        sleep 0.05
    done
    [[ -n "$url" ]] || runFailed "host printed no URL"
    waitedFor ip netns exec "$receiverNs" timeout "$runTimeoutSecs" curl -sS --fail \
        -o "$run/payload.bin" -w '%{time_pretransfer} %{time_total}' \
        "$url/download?path=payload.bin" >"$run/timing" 2>"$run/curl.err" ||
        runFailed "curl failed"
    timing="$(cat "$run/timing")"
    [[ "$(sha256sum <"$run/payload.bin")" == "$payloadDigest" ]] ||
        runFailed "the file that arrived differs from the shared one"
    stop "$server"
    # From the request on, as ours counts from its first byte.
    seconds="$(calc "${timing#* } - ${timing%% *}")"
    rm -f "$run/payload.bin"
}

# One run of two Chromium peers; sets seconds and route.
transferChromium() {
    if ! waitedFor timeout "$((runTimeoutSecs + 2 * startTimeoutSecs))" \
        node bench/webrtc_chromium_pair.mjs "$senderNs" "$receiverNs" "$pathMebibytes" 1 \
        >"$work/chromium.json" 2>"$work/chromium.err"; then
        cat "$work/chromium.err" >&2
        fail "the Chromium run on the $pathName path failed"
    fi
    read -r seconds route < <(node -e '
        const run = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).runs[0];
        console.log(run.seconds, run.route);' "$work/chromium.json")
}

log "Load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
# The shared folder of a payload of $1 MiB, written once; sets shared, bytes, payloadDigest
# and runTimeoutSecs.
usePayload() {
    shared="$work/shared-$1"
    bytes=$(($1 * 1024 * 1024))
    runTimeoutSecs=$((runSlackSecs + runSecsPerMib * $1))
    if [[ ! -f "$shared/payload.bin" ]]; then
        log "Writing a $1 MiB payload..."
        mkdir -p "$shared"
        head -c "$bytes" /dev/urandom >"$shared/payload.bin"
        sha256sum <"$shared/payload.bin" >"$shared.sha256"
    fi
    payloadDigest="$(cat "$shared.sha256")"
}
mkdir -p "$work/results"

for pathName in ${selectedPaths//,/ }; do
    pathMebibytes="$([[ "$pathName" == lossy ]] && echo "$lossyMebibytes" || echo "$mebibytes")"
    usePayload "$pathMebibytes"
    echo "$pathMebibytes" >"$work/results/$pathName.mebibytes"
    case "$pathName" in
    loopback)
        buildLoopback
        checkPing ""
        ;;
    delayed | lossy)
        [[ -n "${consoleFd:-}" ]] || buildDelayed
        if [[ "$pathName" == lossy ]]; then addLoss; fi
        read -r linkBefore < <(linkCounters)
        checkPing "$rttMs"
        ;;
    esac
    # The rendezvous beside the host, in the namespace of this path's host.
    if [[ -n "${rendezvousPid:-}" ]]; then stop "$rendezvousPid"; fi
    startRendezvous "$serverAddress" "$senderNs" "$work/backend.log" ||
        fail "the rendezvous did not start on the $pathName path"
    rendezvousPid="${pids[-1]}"
    echo "$rttMin $rttAvg $rttMax $pingLoss" >"$work/results/$pathName.ping"
    log "$pathName path: ping ${pingCount}x: round trip ${rttMin}/${rttAvg}/${rttMax} ms" \
        "(min/avg/max), ${pingLoss} % lost"

    for ((round = 1; round <= runs; round++)); do
        for caseName in "${cases[@]}"; do
            lanesSeen="" peakKib="" route=""
            [[ "$pathName" == loopback ]] || read -r caseBefore < <(linkCounters)
            case "$caseName" in
            one) transferOurs "$oneConnection" ;;
            lanes) transferOurs "$laneConnections" ;;
            tcp) transferTcp ;;
            chromium) transferChromium ;;
            esac
            rate="$(calc "$bytes / 1000000 / $seconds")"
            echo "$rate ${peakKib:-0}" >>"$work/results/$pathName.$caseName"
            if [[ "$pathName" != loopback ]]; then
                echo "$caseBefore $(linkCounters)" >>"$work/results/$pathName.$caseName.link"
            fi
            if [[ -n "$lanesSeen" ]]; then
                echo "$lanesSeen" >>"$work/results/$pathName.$caseName.lanes"
            fi
            details="${peakKib:+, guest peak RSS $((peakKib * 1024 / 1000000)) MB}"
            details+="${lanesSeen:+, connections: $lanesSeen}${route:+, over $route}"
            log "$(printf '%-8s %-8s %d/%d: %7.1f MB/s' "$pathName" "$caseName" "$round" "$runs" \
                "$rate")$details"
        done
    done

    if [[ "$pathName" != loopback ]]; then
        read -r linkAfter < <(linkCounters)
        echo "$linkBefore $linkAfter" >"$work/results/$pathName.link"
        if [[ "$pathName" == lossy ]]; then
            echo "$(nftPackets arriving) $(nftPackets arrivingDropped)" \
                "$(nftPackets leaving) $(nftPackets leavingDropped)" >"$work/results/$pathName.nft"
        fi
    fi
done
log "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The table: per path its checks, per case the median with its range, then the goals' ratios.
node - "$work/results" "$selectedPaths" "$runs" "$rttMs" "$lossPerMille" "${cases[*]}" <<'EOF'
const fs = require('fs');
const [folder, paths, runs, rttMs, lossPerMille, caseList] = process.argv.slice(2);
const cases = caseList.split(' ');
const read = (name) => {
  const file = `${folder}/${name}`;
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
};
const numbers = (text) => text.split(/\s+/).map(Number);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const percent = (part, whole) => (whole > 0 ? ((100 * part) / whole).toFixed(2) : 'n/a');
// Packets lost between the two taps, from rows of counters before and after (host sent, guest
// received, guest sent, host received), added up over the rows.
const linkLoss = (rows) => {
  const sum = (i) => rows.reduce((total, row) => total + row[i + 4] - row[i], 0);
  const [hostSent, guestReceived, guestSent, hostReceived] = [0, 1, 2, 3].map(sum);
  return `${percent(hostSent - guestReceived, hostSent)} % host -> guest ` +
    `(${hostSent - guestReceived} of ${hostSent} packets), ` +
    `${percent(guestSent - hostReceived, guestSent)} % back`;
};
const titles = {
  one: 'ours, one connection',
  lanes: 'ours, lanes',
  tcp: 'TCP (curl from host)',
  chromium: 'Chromium peers',
};
const describePath = {
  loopback: 'loopback (one namespace)',
  delayed: `delayed (${rttMs} ms round trip, no loss added)`,
  lossy: `lossy (${rttMs} ms round trip, ${lossPerMille / 10} % dropped each way by nftables)`,
};
console.log(`Host -> guest, ${runs} runs per case taking turns: median MB/s ` +
  '(min-max, spread = (max-min)/median) (MB = 10^6 bytes)');
for (const path of paths.split(',')) {
  const [rttMin, rttAvg, rttMax, pingLoss] = numbers(read(`${path}.ping`));
  let checks = `ping round trip ${rttMin}/${rttAvg}/${rttMax} ms (min/avg/max), ${pingLoss} % lost`;
  const link = read(`${path}.link`);
  if (link) checks += `; over all its runs the link itself lost ${linkLoss([numbers(link)])}`;
  const nft = read(`${path}.nft`);
  if (nft) {
    const [arriving, arrivingDropped, leaving, leavingDropped] = numbers(nft);
    checks += `; nftables dropped ${percent(arrivingDropped, arriving)} % arriving ` +
      `(${arrivingDropped} of ${arriving}), ${percent(leavingDropped, leaving)} % leaving ` +
      `(${leavingDropped} of ${leaving})`;
  }
  console.log(`${describePath[path]}, ${read(`${path}.mebibytes`)} MiB per run: ${checks}`);
  const medians = {};
  for (const c of cases) {
    const rows = read(`${path}.${c}`).split('\n').filter(Boolean).map(numbers);
    if (!rows.length) continue;
    const rates = rows.map((r) => r[0]);
    const m = median(rates);
    medians[c] = m;
    const low = Math.min(...rates);
    const high = Math.max(...rates);
    let line = `  ${titles[c].padEnd(22)} ${m.toFixed(1).padStart(7)} (${low.toFixed(1)}-` +
      `${high.toFixed(1)}, spread ${(((high - low) / m) * 100).toFixed(0)} %)`;
    if (c === 'one' || c === 'lanes') {
      const peakMb = (Math.max(...rows.map((r) => r[1])) * 1024) / 1e6;
      line += `, guest peak RSS ${peakMb.toFixed(0)} MB (goal under 100 MB)`;
    }
    const lanes = read(`${path}.${c}.lanes`);
    if (lanes) line += `, connections per run ${lanes.split('\n').join(' ')}`;
    const caseLink = read(`${path}.${c}.link`);
    if (caseLink) line += `; link lost ${linkLoss(caseLink.split('\n').map(numbers))}`;
    console.log(line);
  }
  const ratio = (a, b) =>
    medians[a] && medians[b] ? `${(medians[a] / medians[b]).toFixed(2)}x` : 'n/a';
  const goals = path === 'delayed';
  if (medians.lanes) {
    console.log(
      `  lanes / one connection ${ratio('lanes', 'one')}; ` +
        `lanes / TCP ${ratio('lanes', 'tcp')}${goals ? ' (goal at least 0.5x)' : ''}; ` +
        `lanes / Chromium ${ratio('lanes', 'chromium')}${goals ? ' (goal at least 1x)' : ''}` +
        (path === 'loopback' ? `; lanes ${medians.lanes.toFixed(1)} MB/s (goal at least 110)` : ''),
    );
  } else {
    console.log(
      `  no lanes in this build: one connection / TCP ${ratio('one', 'tcp')}; ` +
        `one connection / Chromium ${ratio('one', 'chromium')}`,
    );
  }
}
EOF
