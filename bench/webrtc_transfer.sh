#!/usr/bin/env bash
# Moves the same payload host -> guest over a data channel with our peers (two processes on
# 127.0.0.1, the real peer session) and with two Chromium peers in one page, and prints the
# median rates, their ratio and our guest's peak resident memory.
# Usage: bench/webrtc_transfer.sh [mebibytes=512] [runs=3]
set -euo pipefail

mebibytes="${1:-512}"
runs="${2:-3}"
# A run slower than 1 MiB/s after a minute of slack counts as stuck.
runTimeoutSecs=$((60 + mebibytes))

repoRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repoRoot"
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

work="$(mktemp -d /tmp/tavilo-bench-webrtc.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/shared"
echo "Writing a ${mebibytes} MiB payload..."
head -c $((mebibytes * 1024 * 1024)) /dev/urandom >"$work/shared/payload.bin"

: >"$work/ours"
for ((run = 1; run <= runs; run++)); do
    line="$(timeout "$runTimeoutSecs" "$benchBin" host "$work/shared")"
    echo "$line" >>"$work/ours"
    echo "$line" | node -e '
        const r = JSON.parse(require("fs").readFileSync(0, "utf8"));
        console.error(`ours ${process.argv[1]}/${process.argv[2]}: ${(r.bytes / 1e6 / r.seconds).toFixed(1)} MB/s, guest peak RSS ${(r.guestPeakRssKib * 1024 / 1e6).toFixed(0)} MB`);
    ' "$run" "$runs"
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
