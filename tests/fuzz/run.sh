#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each, from the committed
# seeds, and prints one line of figures per target: executions, executions a
# second, coverage (cov: edges, ft: features), the corpus in units, findings
# (new files in BUILD_DIR/artifacts/, but not the slow-unit reports that a
# run starved of processor time writes) and the fuzzer's exit status. New
# inputs go to BUILD_DIR/corpus/<target>. A crash ends the run with the first
# failed target's status, after the end of its log.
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
# One target's run; its line of figures goes to fuzz_TARGET.summary.
run_one() {
    local target=$1 log="$build/fuzz_$1.log" status=0 dict=() found_before started
    mkdir -p "$build/corpus/$target"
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
        "corpus ${corp:-?}, findings $found, status $status" >"$build/fuzz_$target.summary"
    echo "$status" >"$build/fuzz_$target.status"
}
# The targets run side by side, one a processor (VORLUNE_FUZZ_JOBS to change
# that); their lines come in the targets' order.
jobs=${VORLUNE_FUZZ_JOBS:-$(nproc)}
running=0
for target in "${targets[@]}"; do
    rm -f "$build/fuzz_$target.status"
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    run_one "$target" &
    running=$((running + 1))
done
wait
failed=0
for target in "${targets[@]}"; do
    cat "$build/fuzz_$target.summary" 2>/dev/null || echo "fuzz $target: no figures"
    status=$(cat "$build/fuzz_$target.status" 2>/dev/null || echo 1)
    if [ "$status" -ne 0 ] && [ "$failed" = 0 ]; then
        tail -60 "$build/fuzz_$target.log"
        failed=$status
    fi
done
exit "$failed"
