#!/bin/bash
# run-under-wine.sh on copies of crash_probe.exe of the Windows build, in one
# run: a program that crashes fails whatever status Wine gives it, one that
# crashes once is run again and passes, and a failed test is not run again.
#   wine_runner_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
windows_build=$(realpath "${1:?the Windows build folder}")
probe=$windows_build/tests/windows/crash_probe.exe
[ -f "$probe" ] || { echo "FAIL: no $probe"; exit 1; }
work=$(mktemp -d /tmp/vorlune-wine-runner.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/tests/windows"
for name in crash crash_once fail; do cp "$probe" "$work/build/tests/windows/$name.exe"; done
failures=0
check() {  # what, pattern the output must (or with !, must not) hold
    local what=$1 pattern=$2 want=1
    [ "${pattern:0:1}" != '!' ] || { pattern=${pattern:1}; want=0; }
    if grep -aqF -- "$pattern" <<<"$out"; then got=1; else got=0; fi
    [ "$got" = "$want" ] || { echo "FAIL: $what"; failures=$((failures + 1)); }
}

out=$(VORLUNE_WINE_TESTS='crash;crash_once;fail' bash "$here/run-under-wine.sh" units "$work/build" 2>&1)
status=$?
[ "$status" = 1 ] || { echo "FAIL: the run ended with $status, not 1"; failures=$((failures + 1)); }
check "a crash every time is not told of twice" "CRASHED under Wine again: crash.exe"
check "a crash every time does not fail" "FAIL: crash.exe"
check "a crash once is not run again" "CRASHED under Wine (its report is above): crash_once.exe; running it once more"
check "a crash once and a pass fails" "!FAIL: crash_once.exe"
check "a failed test does not fail" "FAIL: fail.exe"
[ "$(grep -ac 'a test failed' <<<"$out")" = 1 ] || { echo "FAIL: a failed test ran more than once"; failures=$((failures + 1)); }
check "the tally is not one passed, two failed" "1 test programs passed, 2 failed under Wine"
[ "$failures" -eq 0 ] || { echo "$failures failed; the runner said:"; tail -20 <<<"$out"; exit 1; }
echo "wine_runner_test.sh: all passed"
