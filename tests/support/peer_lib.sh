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
