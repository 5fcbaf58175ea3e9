#!/bin/bash
# run-under-wine.sh on crash_probe.exe of the Windows build: a program that
# crashes fails the run whatever status Wine gives it, one that crashes once
# is run again and passes, and a failed test is not run again.
#   wine_runner_test.sh WINDOWS_BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
windows_build=$(realpath "${1:?the Windows build folder}")
[ -f "$windows_build/tests/windows/crash_probe.exe" ] || { echo "FAIL: no crash_probe.exe in $windows_build"; exit 1; }
work=$(mktemp -d /tmp/vorlune-wine-runner.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/tests/windows"
ln -s "$windows_build/tests/windows/crash_probe.exe" "$work/build/tests/windows/probe.exe"
failures=0

# mode | the runner's status | what its output must say | what it must not
cases=(
    "crash|1|CRASHED under Wine again: probe.exe|1 test programs passed"
    "crash-once|0|running it once more|FAIL"
    "fail|1|FAIL: probe.exe|running it once more"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r mode status says not <<<"$entry"
    out=$(VORLUNE_CRASH_PROBE=$mode VORLUNE_WINE_TESTS=probe bash "$here/run-under-wine.sh" units "$work/build" 2>&1)
    got=$?
    [ "$got" = "$status" ] || { echo "FAIL: $mode: status $got, expected $status"; failures=$((failures + 1)); }
    grep -aqF "$says" <<<"$out" || { echo "FAIL: $mode: no \"$says\" in: $(tail -5 <<<"$out")"; failures=$((failures + 1)); }
    ! grep -aqF "$not" <<<"$out" || { echo "FAIL: $mode: \"$not\" in: $(tail -5 <<<"$out")"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "wine_runner_test.sh: all passed"
