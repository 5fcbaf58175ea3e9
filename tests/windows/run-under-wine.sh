#!/usr/bin/env bash
# Runs the Windows build under Wine, in a Wine prefix of its own.
#   run-under-wine.sh units BUILD_DIR   every unit test of windows-tests.txt,
#                                       against a real TLS server on loopback,
#                                       a real dockerd and one wanting TLS
#                                       (or only those of $VORLUNE_WINE_TESTS, a;b)
#   run-under-wine.sh app BUILD_DIR     vorlune.exe under Xvfb against a real
#                                       dockerd, with the recording wsl.exe
# The daemon is $VORLUNE_TEST_DOCKER (host:port) when set, the TLS one
# $VORLUNE_TEST_DOCKER_TLS_HOST (tcp://host:port) with its client files in
# $VORLUNE_TEST_DOCKER_TLS_CERTS; otherwise private ones are started on free
# ports and stopped again. Ends non-zero on any failure.
set -uo pipefail
mode=${1:?units or app}
build=$(realpath "${2:?build directory}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/xvfb.sh"
wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/vorlune-wine.XXXXXX)
pids=()
own_dockerds=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for dir in "${own_dockerds[@]}"; do bash "$here/../support/dockerd.sh" stop "$dir" >/dev/null 2>&1; done
    WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

[ -x "$wine" ] || { echo "run-under-wine: $wine is missing (apt-get install wine64)" >&2; exit 1; }
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wineboot makes the prefix; no display is needed for it.
DISPLAY= "$wine" wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
# Its server lingers with a desktop made without a display; a window made
# through that server fails, so wait until it is gone.
/usr/lib/wine/wineserver -w

winpath() { echo "Z:${1//\//\\}"; }

# A private seeded daemon on a free port, with `tls` one wanting a client
# certificate; sets $address (host:port) and $state (its folder).
private_docker() {
    local port=$((24000 + RANDOM % 1000))
    state=/tmp/vorlune-wine-dockerd-$port
    own_dockerds+=("$state")
    bash "$here/../support/dockerd.sh" up "$port" "$state" "$@" >"$work/dockerd-$port.log" 2>&1 ||
        { cat "$work/dockerd-$port.log"; echo "FAIL: could not start a dockerd $*"; return 1; }
    address=127.0.0.1:$port
}

# Sets $address: $VORLUNE_TEST_DOCKER, or a private daemon's.
test_docker() {
    if [ -n "${VORLUNE_TEST_DOCKER:-}" ]; then
        address=$VORLUNE_TEST_DOCKER
        return 0
    fi
    private_docker
}

run_units() {
    python3 "$here/tls_server.py" "$work/tls" "$work/tls-ports" &
    pids+=($!)
    for _ in $(seq 300); do [ -s "$work/tls-ports" ] && break; sleep 0.1; done
    [ -s "$work/tls-ports" ] || { echo "FAIL: the TLS server did not start"; return 1; }
    export VORLUNE_TEST_TLS_PORTS=$(cat "$work/tls-ports") VORLUNE_TEST_TLS_CA=$(winpath "$work/tls/ca.pem")
    local failed=0 passed=0 name address
    if [ -n "${VORLUNE_WINE_TESTS:-}" ]; then IFS=';' read -r -a names <<<"$VORLUNE_WINE_TESTS"
    else IFS=';' read -r -a names <"$build/windows-tests.txt"; fi
    # docker_pipe_test relays a named pipe to the daemon.
    if [[ ";${names[*]};" == *docker_pipe_test* ]]; then
        test_docker || return 1
        export VORLUNE_TEST_DOCKER=$address
    fi
    if [[ ";${names[*]};" == *docker_tls_test* ]]; then
        if [ -z "${VORLUNE_TEST_DOCKER_TLS_HOST:-}" ]; then
            private_docker tls || return 1
            VORLUNE_TEST_DOCKER_TLS_HOST=tcp://$address VORLUNE_TEST_DOCKER_TLS_CERTS=$state/client
        fi
        export VORLUNE_TEST_DOCKER_TLS_HOST VORLUNE_TEST_DOCKER_TLS_CERTS=$(winpath "$VORLUNE_TEST_DOCKER_TLS_CERTS")
    fi
    for name in "${names[@]}"; do
        name=${name%$'\n'}
        [ -n "$name" ] || continue
        echo "== $name.exe under Wine"
        local filter=()
        if [ "$name" = windows_platform_test ]; then
            # Wine refuses GenerateConsoleCtrlEvent (ERROR_INVALID_ACCESS) to a
            # process started from a Unix shell, so Ctrl-C cannot be sent here.
            echo "NOT RUN under Wine: ConsoleInterrupt.CtrlCCompletesTheWait (Wine cannot raise a console Ctrl-C)"
            filter=(--gtest_filter=-ConsoleInterrupt.*)
        fi
        # Wine's WinHTTP now and then never returns from a call that Windows
        # ends: a program that hangs past its time gets one more run, and says so.
        # So does one that crashed (its report stays in the log):
        # docker_tls_test.exe now and then does on a busy machine, for a reason
        # not yet found. A failed test is never run again.
        local status=0
        run_program() {
            (cd "$work" && timeout -k 10 300 "$wine" "$build/tests/windows/$name.exe" --gtest_brief=1 "${filter[@]}") \
                2>&1 | tee "$work/$name.out"
        }
        # By Wine's report, not the status: Wine ends a crashed program with 0
        # as often as not.
        crashed() { grep -aq '^wine: Unhandled ' "$work/$name.out"; }
        run_program || status=$?
        if [ "$status" -eq 124 ] || crashed; then
            if [ "$status" -eq 124 ]; then echo "TIMED OUT under Wine after 300 s: $name.exe; running it once more"
            else echo "CRASHED under Wine (its report is above): $name.exe; running it once more"; fi
            status=0
            run_program || status=$?
        fi
        if crashed; then
            echo "CRASHED under Wine again: $name.exe"
            [ "$status" -ne 0 ] || status=1
        fi
        if [ "$status" -eq 0 ]; then
            passed=$((passed + 1))
        else
            echo "FAIL: $name.exe"
            failed=$((failed + 1))
        fi
    done
    echo "$passed test programs passed, $failed failed under Wine"
    [ "$failed" -eq 0 ]
}

# Three grabs of the window at uneven gaps: the busy indicator turns while the
# app waits for docker, and the window is still once it has left that page.
window_moves() {
    local i
    for i in 1 2 3; do
        import -display "$display" -window "$1" "$work/grab-$i.png" 2>/dev/null || return 2
        sleep "0.$((3 + i * 2))"
    done
    [ "$(compare -metric AE "$work/grab-1.png" "$work/grab-2.png" null: 2>&1)" != 0 ] ||
        [ "$(compare -metric AE "$work/grab-2.png" "$work/grab-3.png" null: 2>&1)" != 0 ]
}

# One run of vorlune.exe in $1 with the recording wsl; leaves its pid and window id.
start_app() {
    local run=$1
    mkdir -p "$run"
    (cd "$run" && exec env WINEPATH="$(winpath "$build/tests/windows")" VORLUNE_WSL_LOG="$(winpath "$run/wsl.log")" \
        "$wine" "$build/vorlune.exe" >"$run/out" 2>"$run/err") &
    app_pid=$!
    pids+=($app_pid)
    window=$(DISPLAY=$display timeout 180 xdotool search --sync --name '^Vorlune$' | head -1)
}

run_app() {
    local failures=0 address
    fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
    test_docker || return 1
    start_xvfb "$work" || { echo "FAIL: no screen"; return 1; }
    pids+=("$xvfb_pid")
    display=$DISPLAY

    # Against the real daemon: both checks pass, the daemon answers, done.
    local started=$(date +%s.%N)
    DOCKER_HOST=tcp://$address start_app "$work/connected"
    echo "figure: start to first frame (window mapped) under Wine: $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s"
    [ -n "$window" ] || { fail "no window titled Vorlune"; cat "$work/connected/err"; return 1; }
    for _ in $(seq 300); do tr -d '\r' <"$work/connected/out" | grep -qx "Check wsl vorlune" 2>/dev/null && break; sleep 0.1; done
    # The daemon answers on loopback at once; give the window time to draw the next page.
    sleep 3
    if window_moves "$window"; then fail "the window still shows the busy indicator: it never left \"Initializing docker\""; fi
    [ "$(grep -c . "$work/connected/wsl.log" 2>/dev/null)" = 2 ] ||
        fail "expected exactly two wsl calls, got: $(cat "$work/connected/wsl.log" 2>/dev/null)"
    tr -d '\r' <"$work/connected/wsl.log" >"$work/connected/wsl.lf" 2>/dev/null
    [ "$(sed -n 1p "$work/connected/wsl.lf")" = "--status" ] || fail "first wsl call is not --status"
    [ "$(sed -n 2p "$work/connected/wsl.lf")" = "-d vorlune cat /etc/os-release" ] || fail "second wsl call is wrong"
    # The C runtime writes text-mode lines: CR LF.
    tr -d '\r' <"$work/connected/out" >"$work/connected/out.lf"
    [ "$(sed -n 1p "$work/connected/out.lf")" = "Check wsl" ] || fail "no \"Check wsl\" line: $(cat "$work/connected/out.lf")"
    [ "$(sed -n 2p "$work/connected/out.lf")" = "Check wsl vorlune" ] || fail "no \"Check wsl vorlune\" line"
    kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null
    WINEPREFIX=$work/prefix /usr/lib/wine/wineserver -k 2>/dev/null

    # The same check must see the busy indicator when no daemon ever answers.
    DOCKER_HOST=tcp://127.0.0.1:1 VORLUNE_WSL_STATUS=1 start_app "$work/unreachable"
    [ -n "$window" ] || { fail "no window on the second run"; return 1; }
    for _ in $(seq 300); do tr -d '\r' <"$work/unreachable/out" | grep -qx "Trying docker" 2>/dev/null && break; sleep 0.1; done
    window_moves "$window" || fail "the busy indicator does not show while docker is unreachable"
    kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null

    if [ "$failures" -eq 0 ]; then echo "vorlune.exe under Wine: passed"; return 0; fi
    echo "vorlune.exe under Wine: $failures failures"; return 1
}

case "$mode" in
units) run_units ;;
app) run_app ;;
*) echo "usage: run-under-wine.sh units|app BUILD_DIR" >&2; exit 2 ;;
esac
