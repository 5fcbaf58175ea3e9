#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each, from the committed
# seeds, and prints one line of figures per target. New inputs go to
# BUILD_DIR/corpus/<target>, crashes to BUILD_DIR/artifacts/; the first crash
# ends the run with its status.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=${2:-30}
shift $(($# >= 2 ? 2 : 1))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for program in "$build"/fuzz_*; do
        [ -x "$program" ] && [ -f "$program" ] && targets+=("${program##*/fuzz_}")
    done
fi
mkdir -p "$build/artifacts"
# Found faults are fatal at once; leaks are reported as such.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target"
    log="$build/fuzz_$target.log"
    status=0
    dict=()
    [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
    "$build/fuzz_$target" "${dict[@]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/${target}-" \
        "$build/corpus/$target" "$here/corpus/$target" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    units=$(find "$build/corpus/$target" -type f | wc -l)
    echo "fuzz $target: ${runs:-?} runs in ${seconds} s, cov ${cov:-?}, ft ${ft:-?}, corpus +$units, status $status"
    if [ "$status" -ne 0 ]; then
        tail -60 "$log"
        exit "$status"
    fi
done
