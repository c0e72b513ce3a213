#!/usr/bin/env bash
# Runs one fuzz target over its seeds (fuzz/corpus/NAME) with its dictionary (fuzz/dict/NAME.dict).
#   run_fuzzer.sh smoke BINARY FUZZ_DIR NAME RUNS        seeds replayed, then RUNS inputs (CTest)
#   run_fuzzer.sh campaign BINARY FUZZ_DIR NAME SECONDS WORK_DIR
# A campaign keeps what it learns in WORK_DIR/corpus and its findings in WORK_DIR/findings.
set -euo pipefail

mode="$1" binary="$2" fuzzDir="$3" name="$4" amount="$5"
seeds="$fuzzDir/corpus/$name"
options=(-print_final_stats=1 -timeout=10 -rss_limit_mb=2048)
if [[ -f "$fuzzDir/dict/$name.dict" ]]; then
    options+=("-dict=$fuzzDir/dict/$name.dict")
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_abort=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"
export QT_QPA_PLATFORM=offscreen

case "$mode" in
smoke)
    # New inputs go to a scratch folder, so the repository's seeds stay as they are; a finding
    # is kept in the test's working folder.
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    "$binary" "${options[@]}" -seed=1 -runs="$amount" -max_total_time=60 \
        -artifact_prefix="$PWD/$name-" "$scratch" "$seeds"
    ;;
campaign)
    workDir="$6"
    mkdir -p "$workDir/corpus" "$workDir/findings"
    exec "$binary" "${options[@]}" -max_total_time="$amount" \
        -artifact_prefix="$workDir/findings/" "$workDir/corpus" "$seeds"
    ;;
*)
    echo "usage: $0 smoke|campaign BINARY FUZZ_DIR NAME RUNS|SECONDS [WORK_DIR]" >&2
    exit 2
    ;;
esac
