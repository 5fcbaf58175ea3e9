# shellcheck shell=bash
# Shell helpers shared by the peer scripts (sourced, not run). Processes are
# stopped by the pid their script wrote down, never by name.

log() { echo "${0##*/}: $*" >&2; }

wait_gone() {  # pid, tenths of a second
    local pid=$1 n=$2
    while [ "$n" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; n=$((n - 1)); done
    ! kill -0 "$pid" 2>/dev/null
}

stop_pidfile() {  # pidfile, TERM grace in tenths of a second
    local file=$1 grace=$2 pid
    [ -s "$file" ] || return 0
    pid=$(cat "$file")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        wait_gone "$pid" "$grace" || { kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" 50 || true; }
    fi
    rm -f "$file"
}

# Kills processes whose command line names a path under DIR and matches the glob
# PATTERN (for example a containerd or its shims left behind by a daemon that was
# killed). Builtins only: a fork per process costs seconds on a busy machine.
kill_leftovers() {  # dir, pattern
    local dir=$1 pattern=$2 pid argv cmd
    for pid in /proc/[0-9]*; do
        pid=${pid#/proc/}
        [ "$pid" = "$$" ] && continue
        { mapfile -d '' -t argv < "/proc/$pid/cmdline"; } 2>/dev/null || continue
        cmd="${argv[*]}"
        # shellcheck disable=SC2254
        case "$cmd" in
            $pattern*"$dir"/*) kill -KILL "$pid" 2>/dev/null || true ;;
        esac
    done
}

unmount_under() {
    local dir=$1
    # Deepest first.
    awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
}

# Whether anything accepts connections on 127.0.0.1:PORT.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Whether PID itself listens on 127.0.0.1:PORT: an answer there may come from
# another run's peer that won the port.
listens() {  # pid, port
    ss -Htlnp "sport = :$2" | grep -q "pid=$1,"
}

# A port no socket uses now, picked at random below the kernel's ephemeral
# range: no client socket can take it between a daemon's stop and its restart.
# Another test run may pick the same one; start_on_port tries again then.
# VORLUNE_PEER_FIRST_PORTS names a file of ports to hand out first, one a line,
# for tests of that race.
pick_port() {
    local low span port first=${VORLUNE_PEER_FIRST_PORTS:-}
    if [ -n "$first" ]; then
        port=$({ flock 9 && head -n 1 "$first" && sed -i 1d "$first"; } 9>"$first.lock")
        [ -z "$port" ] || { echo "$port"; return 0; }
    fi
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    span=$((low > 24000 ? low - 20000 : 4000))
    for _ in $(seq 100); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % span))
        [ -n "$(ss -Htan "sport = :$port")" ] || { echo "$port"; return 0; }
    done
    log "no free port found"
    return 1
}

# The status of a start function whose port was taken before it listened.
lost_port=75

# Runs START PORT ARGS...; with PORT 0 on a port of pick_port, and again on
# another one when START returns $lost_port. START records the port itself.
start_on_port() {  # port, start function, arguments...
    local port=$1 start=$2 status
    shift 2
    [ "$port" = 0 ] || { "$start" "$port" "$@"; return; }
    for _ in 1 2 3 4 5; do
        port=$(pick_port) || return 1
        status=0
        "$start" "$port" "$@" || status=$?
        [ "$status" -eq "$lost_port" ] || return "$status"
        log "127.0.0.1:$port was taken before the peer listened on it; picking another"
    done
    return 1
}

# Whether LOG, from byte FROM on, tells of a listen on a port already taken.
lost_race() {  # log, from
    tail -c +"$(($2 + 1))" "$1" 2>/dev/null | grep -qi 'address already in use'
}

# Writes the peer's addresses to DIR/env, a KEY=VALUE a line, whole or not at
# all; with_peers.sh gives them to the tests.
write_env() {  # dir, KEY=VALUE...
    local dir=$1
    shift
    printf '%s\n' "$@" >"$dir/env.new" && mv -f "$dir/env.new" "$dir/env"
}

read_env() {  # env file, key
    local line
    [ -s "$1" ] || { log "no address file $1: is its fixture up?"; return 1; }
    while IFS= read -r line; do
        [ "${line%%=*}" != "$2" ] || { printf '%s\n' "${line#*=}"; return 0; }
    done <"$1"
    log "no $2 in $1"
    return 1
}

# DIR with its parent's symbolic link resolved. A parent that is missing (the
# build folder's peers/) becomes a link to a new short folder under /tmp, so
# that the unix sockets under DIR (docker.sock, containerd's in exec/) keep
# within 108 bytes however long the build folder's path is.
state_dir() {  # dir
    local parent name
    parent=$(dirname "$1") name=$(basename "$1")
    (
        flock 9
        if [ ! -d "$parent" ]; then
            rm -f "$parent"  # a link whose folder is gone
            ln -s "$(mktemp -d /tmp/vorlune-peers.XXXXXX)" "$parent"
        fi
    ) 9>"$parent.lock"
    echo "$(realpath "$parent")/$name"
}

wait_for() {  # tenths of a second, pid that must stay alive, log file, command...
    local n=$1 pid=$2 logfile=$3
    shift 3
    while [ "$n" -gt 0 ]; do
        kill -0 "$pid" 2>/dev/null || { log "process $pid exited; log tail:"; tail -20 "$logfile" >&2; return 1; }
        "$@" && return 0
        sleep 0.1; n=$((n - 1))
    done
    log "no answer to '$*' in time; log tail:"
    tail -20 "$logfile" >&2
    return 1
}

# Kills PID's descendants, then PID (the sessions of a server that forks one per
# connection outlive it otherwise).
kill_tree() {  # pid
    local root=$1 stat rest ppid pid
    local -A children=()
    for stat in /proc/[0-9]*/stat; do
        { read -r rest < "$stat"; } 2>/dev/null || continue
        pid=${stat#/proc/}
        pid=${pid%/stat}
        rest=${rest##*) }  # the command name may hold spaces and parentheses
        ppid=${rest#* }
        ppid=${ppid%% *}
        children[$ppid]+=" $pid"
    done
    local queue=("$root") all=()
    while [ ${#queue[@]} -gt 0 ]; do
        pid=${queue[0]}
        queue=("${queue[@]:1}")
        all+=("$pid")
        # shellcheck disable=SC2206
        [ -z "${children[$pid]:-}" ] || queue+=(${children[$pid]})
    done
    kill -KILL "${all[@]}" 2>/dev/null || true
}

# A throwaway CA (a day long) and a server certificate of it for
# SUBJECT_ALT_NAMES ("IP:127.0.0.1,DNS:localhost"): DIR/ca.pem,
# DIR/server-cert.pem, DIR/server-key.pem.
make_tls_server() {  # dir, subject alt names
    local dir=$1 key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    mkdir -p -m 700 "$dir"
    openssl req -x509 "${key[@]}" -days 1 -subj /CN=vorlune-test-ca \
        -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" 2>/dev/null
    openssl req "${key[@]}" -subj /CN=localhost -keyout "$dir/server-key.pem" -out "$dir/server.csr" 2>/dev/null
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" -CAcreateserial -days 1 \
        -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2") -out "$dir/server-cert.pem" 2>/dev/null
    rm -f "$dir/server.csr"
}
