#!/bin/bash
# The fixtures' ports and address files (peer_lib.sh, with_peers.sh), with
# sshd.sh as the peer: a start whose port is taken before it listens moves to
# another, two build folders starting at once on one port both come up, and a
# test gets its peers' addresses or fails.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vorlune-ports-test.XXXXXX)
holder='' failures=0
started=()

cleanup() {
    local dir
    for dir in "${started[@]}"; do bash "$here/sshd.sh" stop "$dir" >/dev/null 2>&1; done
    [ -z "$holder" ] || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; }
    for dir in "$work"/*/peers; do [ -L "$dir" ] && rm -rf "$(readlink "$dir")"; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
env_value() { sed -n "s/^$2=//p" "$1"; }
ssh_port() { env_value "$1/env" VORLUNE_TEST_SSH_HOST | sed 's/.*://'; }
banner() { (exec 3<>"/dev/tcp/127.0.0.1/$1" && timeout 2 head -c 8 <&3) 2>/dev/null; }

# A build folder whose dockerd fixture says where its daemon is (sshd only
# writes that into its sessions' environment).
build_folder() {  # name
    mkdir -p "$work/$1/peers-src/dockerd"
    echo "VORLUNE_TEST_DOCKER=127.0.0.1:9" >"$work/$1/peers-src/dockerd/env"
    echo "$work/$1"
}

start_sshd() {  # build folder, first ports file
    started+=("$1/peers/sshd")
    VORLUNE_PEER_FIRST_PORTS=$2 bash "$here/sshd.sh" start 0 "$1/peers/sshd" "$1/peers-src/dockerd"
}

# Holds 127.0.0.1:PORT: listening, or only bound (a connect finds nothing, the
# peer's own bind fails: the race lost between the pick and the listen).
hold_port() {  # port, listen|bind
    # A file of its own, made before the holder starts: the shell truncates a
    # redirect's file in the child, so an earlier holder's "held" could be read
    # before this one has bound anything.
    local out=$work/holder-$2.out
    : >"$out"
    python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
if sys.argv[2] == "listen":
    s.listen()
print("held", flush=True)
time.sleep(600)' "$1" "$2" >"$out" &
    holder=$!
    for _ in $(seq 100); do
        [ "$(cat "$out")" = held ] && return 0
        kill -0 "$holder" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# --- a start whose port is taken moves to another ------------------------------
for mode in listen bind; do
    build=$(build_folder "taken-$mode")
    port=$(free_port)
    hold_port "$port" "$mode" || { fail "$mode: cannot hold port $port"; continue; }
    echo "$port" >"$work/first"
    if start_sshd "$build" "$work/first" 2>"$work/$mode.err"; then
        got=$(ssh_port "$build/peers/sshd")
        [ -n "$got" ] && [ "$got" != "$port" ] || fail "$mode: sshd's address file names port '$got', the held one is $port"
        [ "$(banner "$got")" = SSH-2.0- ] || fail "$mode: nothing answers SSH on the recorded port $got"
        grep -q "127.0.0.1:$port was taken" "$work/$mode.err" || fail "$mode: no retry told of: $(cat "$work/$mode.err")"
        kill -0 "$holder" 2>/dev/null || fail "$mode: the holder of $port is gone"
        bash "$here/sshd.sh" stop "$build/peers/sshd"
        [ ! -e "$build/peers/sshd/env" ] || fail "$mode: the address file outlived the stop"
        [ -z "$got" ] || [ "$(banner "$got")" != SSH-2.0- ] || fail "$mode: sshd still answers after its stop"
    else
        fail "$mode: the start failed: $(cat "$work/$mode.err")"
    fi
    kill "$holder"; wait "$holder" 2>/dev/null; holder=
done

# --- two build folders at once, both told to take the same port first -------------
one=$(build_folder "side-one") two=$(build_folder "side-two")
port=$(free_port)
printf '%s\n%s\n' "$port" "$port" >"$work/first"
start_sshd "$one" "$work/first" 2>"$work/one.err" &
first_pid=$!
start_sshd "$two" "$work/first" 2>"$work/two.err" &
second_pid=$!
started+=("$one/peers/sshd" "$two/peers/sshd")
wait "$first_pid" || fail "side by side: the first start failed: $(cat "$work/one.err")"
wait "$second_pid" || fail "side by side: the second start failed: $(cat "$work/two.err")"
a=$(ssh_port "$one/peers/sshd") b=$(ssh_port "$two/peers/sshd")
[ -n "$a" ] && [ -n "$b" ] && [ "$a" != "$b" ] || fail "side by side: ports '$a' and '$b'"
[ "$a" = "$port" ] || [ "$b" = "$port" ] || fail "side by side: neither took the contested port $port ($a, $b)"
for p in "$a" "$b"; do [ "$(banner "$p")" = SSH-2.0- ] || fail "side by side: nothing answers SSH on $p"; done
[ "$(readlink "$one/peers")" != "$(readlink "$two/peers")" ] || fail "side by side: one state folder for both"

# --- state folders stay short under a long build folder ------------------------------
long=$work/$(printf 'a%.0s' $(seq 200))
mkdir -p "$long"
dir=$(. "$here/peer_lib.sh" && state_dir "$long/peers/dockerd")
[ "${#dir}" -lt 40 ] || fail "state folder $dir is long"
[ "$(realpath "$long/peers")" = "$(dirname "$dir")" ] || fail "$long/peers does not lead to $dir"
target=$(readlink "$long/peers")
rm -rf "$target"
dir=$(. "$here/peer_lib.sh" && state_dir "$long/peers/dockerd")
[ -d "$(dirname "$dir")" ] && [ "$(dirname "$dir")" != "$target" ] || fail "a link to a removed folder was kept: $dir"

# --- with_peers.sh: the environment a test gets ---------------------------------
peers=$work/with/peers
mkdir -p "$peers/a" "$peers/b" "$peers/c" "$peers/bad"
printf 'VORLUNE_A=127.0.0.1:1\nVORLUNE_SHARED=x=y\n' >"$peers/a/env"
printf 'VORLUNE_B=unix:///s\nVORLUNE_SHARED=x=y\n' >"$peers/b/env"
printf 'VORLUNE_SHARED=z\n' >"$peers/c/env"
printf 'VORLUNE_A=1\n$(touch %s/ran)=1\n' "$work" >"$peers/bad/env"
show='printf "%s|%s|%s" "$VORLUNE_A" "${VORLUNE_B:-}" "$VORLUNE_SHARED"'
# fixtures | exit status | output (or a piece of the error)
cases=(
    "a|0|127.0.0.1:1||x=y"
    "a,b|0|127.0.0.1:1|unix:///s|x=y"
    "a,missing|1|no $peers/missing/env: the missing fixture is not up"
    "a,c|1|VORLUNE_SHARED differs in the files of a and c"
    "bad|1|not KEY=VALUE"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r fixtures status expected <<<"$entry"
    expected=${entry#"$fixtures|$status|"}
    out=$(bash "$here/with_peers.sh" "$peers" "$fixtures" bash -c "$show" 2>&1)
    got=$?
    [ "$got" = "$status" ] || fail "with_peers $fixtures: status $got, expected $status ($out)"
    if [ "$status" = 0 ]; then
        [ "$out" = "$expected" ] || fail "with_peers $fixtures: '$out', expected '$expected'"
    else
        [[ $out == *"$expected"* ]] || fail "with_peers $fixtures: '$out' does not say '$expected'"
    fi
done
[ ! -e "$work/ran" ] || fail "with_peers ran a line of an address file"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "ports_test.sh: all passed"
