#!/usr/bin/env bash
# Moves the same payload host -> guest over a data channel with our peers (two processes on
# 127.0.0.1, the real peer session) and with two Chromium peers in one page, and prints the
# median rates, their ratio and our guest's peak resident memory.
#
# With --against COMMIT, the peer is instead our own program as built from COMMIT (default: the
# commit before the heartbeat came in), or the tavilo-bench-webrtc program named by a path (a
# build of a patched tree, say), so that a change's cost shows against the run-to-run spread:
# both programs take turns (ABBA, so that a machine growing busier weighs on both), and each rate
# is printed with its median, minimum and maximum, with the ratio of the medians and the ratios
# of each round's two runs. The old program is built in release under build/bench-against/COMMIT
# and kept for the next run. The comparison covers every change between COMMIT and this tree.
#
# With --paths, runs bench/webrtc_paths.sh instead with the rest of the arguments: the terminal
# program over loopback, a 50 ms link and that link with loss, against TCP and Chromium.
#
# Usage: bench/webrtc_transfer.sh [--against [COMMIT|PROGRAM] | --paths] [mebibytes=512] [runs=3]
set -euo pipefail

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repoRoot"
if [[ "${1:-}" == --paths ]]; then
    shift
    exec bench/webrtc_paths.sh "$@"
fi
against=""
if [[ "${1:-}" == --against ]]; then
    shift
    if [[ -n "${1:-}" && -x "$1" && -f "$1" ]]; then
        againstBin="$(realpath "$1")"
        against="$1"
        againstLabel="$1"
        shift
    elif [[ -n "${1:-}" && ! "$1" =~ ^[0-9]+$ ]]; then
        against="$1"
        shift
    else
        # The parent of the first commit that named the heartbeat's interval.
        against="$(git log --format=%H -S heartbeatInterval -- app | tail -n 1)^"
    fi
    if [[ -z "${againstBin:-}" ]]; then
        against="$(git rev-parse --verify --quiet "$against^{commit}")" ||
            { echo "webrtc_transfer: no such commit or program to compare against" >&2; exit 2; }
        againstLabel="${against:0:12}"
    fi
fi
mebibytes="${1:-512}"
runs="${2:-3}"
# A run slower than 1 MiB/s after a minute of slack counts as stuck.
runTimeoutSecs=$((60 + mebibytes))

for tool in node unshare ip; do
    if ! command -v "$tool" >/dev/null; then
        echo "webrtc_transfer: needs $tool (apt-get install nodejs util-linux iproute2)" >&2
        exit 2
    fi
done
if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
    (cd tests/browser && npm ci --no-audit --no-fund >/dev/null)
fi

# An optimised build: the release preset.
if [[ ! -f build/release/CMakeCache.txt ]]; then
    cmake --preset release >/dev/null
fi
cmake --build --preset release --target tavilo-bench-webrtc >/dev/null
benchBin="$(find build/release -type f -name tavilo-bench-webrtc -perm -u+x | head -n 1)"

# The program as built from the commit $1, in a copy of that commit's tree of its own.
buildAgainst() {
    local commit="$1" tree="build/bench-against/$1"
    if [[ ! -f "$tree/src/CMakeLists.txt" ]]; then
        rm -rf "$tree"
        mkdir -p "$tree/src"
        git archive "$commit" | tar -x -C "$tree/src"
        # The build copies a decoder from here beside a page; it is the same package.
        ln -s "$repoRoot/node_modules" "$tree/src/node_modules"
    fi
    local launcher=()
    if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
    if [[ ! -f "$tree/src/build/release/CMakeCache.txt" ]]; then
        (cd "$tree/src" && cmake --preset release "${launcher[@]}" >/dev/null)
    fi
    cmake --build "$tree/src/build/release" --target tavilo-bench-webrtc >/dev/null
    find "$tree/src/build/release" -type f -name tavilo-bench-webrtc -perm -u+x | head -n 1
}
if [[ -n "$against" && -z "${againstBin:-}" ]]; then
    echo "Building tavilo-bench-webrtc as of ${against:0:12}..."
    againstBin="$(buildAgainst "$against")"
fi

work="$(mktemp -d /tmp/tavilo-bench-webrtc.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/shared"
echo "Writing a ${mebibytes} MiB payload..."
head -c $((mebibytes * 1024 * 1024)) /dev/urandom >"$work/shared/payload.bin"

# One transfer with the program $1, its JSON line appended to the file $2.
runOnce() {
    local line
    line="$(timeout "$runTimeoutSecs" "$1" host "$work/shared")"
    echo "$line" >>"$2"
    echo "$line" | node -e '
        const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
        console.error(`${process.argv[1]} ${process.argv[2]}/${process.argv[3]}: ${(r.bytes / 1e6 / r.seconds).toFixed(1)} MB/s, guest peak RSS ${(r.guestPeakRssKib * 1024 / 1e6).toFixed(0)} MB`);
    ' "$3" "$run" "$runs"
}

if [[ -n "$against" ]]; then
    echo "Load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
    : >"$work/ours"
    : >"$work/against"
    for ((run = 1; run <= runs; run++)); do
        if ((run % 4 == 1 || run % 4 == 0)); then
            runOnce "$benchBin" "$work/ours" "this tree"
            runOnce "$againstBin" "$work/against" "$againstLabel"
        else
            runOnce "$againstBin" "$work/against" "$againstLabel"
            runOnce "$benchBin" "$work/ours" "this tree"
        fi
    done
    echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    node -e '
        const fs = require("fs");
        const rates = (f) => fs.readFileSync(f, "utf8").trim().split("\n").map((l) => JSON.parse(l)).map((r) => r.bytes / 1e6 / r.seconds);
        const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
        const describe = (v) => {
            const m = median(v);
            return `${m.toFixed(1)} MB/s (${Math.min(...v).toFixed(1)}-${Math.max(...v).toFixed(1)}, spread ${((Math.max(...v) - Math.min(...v)) / m * 100).toFixed(0)} % of the median)`;
        };
        const ours = rates(process.argv[1]);
        const theirs = rates(process.argv[2]);
        console.log(`${process.argv[3]} MiB host -> guest, ${ours.length} runs each, taking turns: median (min-max) (MB = 10^6 bytes):`);
        console.log(`  this tree:    ${describe(ours)}`);
        console.log(`  ${process.argv[4]}: ${describe(theirs)}`);
        console.log(`  ratio this tree / ${process.argv[4]}: ${(median(ours) / median(theirs)).toFixed(3)}x`);
        // The two runs of a round are neighbours in time, so their ratio is less swayed by the
        // load of the machine changing over the whole run.
        const paired = ours.map((rate, i) => rate / theirs[i]);
        console.log(`  per round, this tree / ${process.argv[4]}: median ${median(paired).toFixed(3)}x (${Math.min(...paired).toFixed(3)}-${Math.max(...paired).toFixed(3)}): ${paired.map((r) => r.toFixed(2)).join(" ")}`);
    ' "$work/ours" "$work/against" "$mebibytes" "$againstLabel"
    exit 0
fi

: >"$work/ours"
for ((run = 1; run <= runs; run++)); do
    runOnce "$benchBin" "$work/ours" ours
done

echo "Chromium peers..."
chromium="$(node bench/webrtc_chromium.mjs "$mebibytes" "$runs")"

node -e '
    const fs = require("fs");
    const ours = fs.readFileSync(process.argv[1], "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const chromium = JSON.parse(process.argv[2]);
    const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
    const ourRate = median(ours.map((r) => r.bytes / 1e6 / r.seconds));
    const peakMb = Math.max(...ours.map((r) => r.guestPeakRssKib)) * 1024 / 1e6;
    const theirRate = chromium.medianMbPerSecond;
    console.log(`${process.argv[3]} MiB host -> guest, median of ${ours.length} runs each (MB = 10^6 bytes):`);
    console.log(`  tavilo-share peers: ${ourRate.toFixed(1)} MB/s, guest peak RSS ${peakMb.toFixed(0)} MB (target under 100 MB)`);
    console.log(`  tavilo-share channel open to manifest ${(median(ours.map((r) => r.openSeconds)) * 1000).toFixed(0)} ms, guest close ${(median(ours.map((r) => r.closeSeconds)) * 1000).toFixed(0)} ms (medians)`);
    console.log(`  Chromium peers:     ${theirRate.toFixed(1)} MB/s`);
    console.log(`  ratio tavilo-share / Chromium: ${(ourRate / theirRate).toFixed(2)}x (target at least 3x)`);
' "$work/ours" "$chromium" "$mebibytes"
