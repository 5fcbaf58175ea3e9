#!/usr/bin/env bash
# Long fuzz runs, to start in the background: each TARGET (every target of
# BUILD_DIR by default) runs through run.sh for SECONDS, or for its own budget
# when given as NAME:SECONDS, at the lowest priority, JOBS at a time. As each
# ends, its line of figures is appended to SUMMARY with the time; a target's
# whole output is in BUILD_DIR/fuzz_<target>.out, its log in fuzz_<target>.log.
#
#   tests/fuzz/long.sh BUILD_DIR SECONDS JOBS SUMMARY [TARGET[:SECONDS]...]
#   nohup tests/fuzz/long.sh build/fuzz 3600 2 fuzz-long.txt pull_line:7200 client_answer >/dev/null 2>&1 &
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 4 ] || { sed -n '2,8s/^# \{0,1\}//p' "$0" >&2; exit 2; }
# With autogroup scheduling, nice weighs only within a session's group, so the
# runs take a session of their own and give that group the lowest weight.
if [ "${VORLUNE_FUZZ_SESSION:-}" != 1 ]; then
    VORLUNE_FUZZ_SESSION=1 exec setsid bash "$0" "$@"
fi
echo 19 >/proc/self/autogroup 2>/dev/null || true
build=$1
seconds=$2
jobs=$3
summary=$4
shift 4
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for program in "$build"/fuzz_*; do
        [ -x "$program" ] && [ -f "$program" ] && targets+=("${program##*/fuzz_}")
    done
fi

run_one() {
    local target=${1%%:*} budget=$seconds status=0
    [[ $1 == *:* ]] && budget=${1#*:}
    local out="$build/fuzz_$target.out"
    nice -n 19 bash "$here/run.sh" "$build" "$budget" "$target" >"$out" 2>&1 || status=$?
    # One short line: O_APPEND keeps the parallel writers' lines whole.
    echo "$(date -u +%FT%TZ) $(head -1 "$out")" >>"$summary"
    return $((status != 0))
}
export -f run_one
export here build seconds summary
# xargs ends with 123 when a target failed.
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
