#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each, from the committed
# seeds, and prints one line of figures per target: executions, executions a
# second, coverage (cov: edges, ft: features), the corpus in units, findings
# (new files in BUILD_DIR/artifacts/, but not the slow-unit reports that a
# run starved of processor time writes) and the fuzzer's exit status. New
# inputs go to BUILD_DIR/corpus/<target>; the first crash ends the run with
# its status, after the end of the target's log.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Absolute: a target may change its working folder before it crashes.
build=$(cd "$1" && pwd)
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
findings() { find "$build/artifacts" -name "$1-*" ! -name "$1-slow-unit-*" | wc -l; }
for target in "${targets[@]}"; do
    mkdir -p "$build/corpus/$target"
    log="$build/fuzz_$target.log"
    status=0
    dict=()
    [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
    found_before=$(findings "$target")
    started=$SECONDS
    "$build/fuzz_$target" "${dict[@]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/${target}-" \
        "$build/corpus/$target" "$here/corpus/$target" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    # A crash among the seeds leaves no coverage line.
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
    corp=$(grep -oE 'corp: [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
    found=$(($(findings "$target") - found_before))
    echo "fuzz $target: ${runs:-?} runs in $((SECONDS - started)) s (${rate:-?}/s), cov ${cov:-?}, ft ${ft:-?}," \
        "corpus ${corp:-?}, findings $found, status $status"
    if [ "$status" -ne 0 ]; then
        tail -60 "$log"
        exit "$status"
    fi
done
