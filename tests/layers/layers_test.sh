#!/usr/bin/env bash
# The layers as the build has them, read from the table cmake/layers.cmake
# writes (layers.txt): a layer's include root holds links to its own folders
# alone; every header of a layer compiles with what the layer is compiled with;
# from a layer, no header of a layer it does not link (above it or beside it)
# is found; and no two folders of src/ include each other.
#   layers_test.sh [--no-cycles] CXX LAYERS_TXT SOURCE_DIR
# --no-cycles leaves the last check out.
set -uo pipefail
cycles=1
if [ "${1:-}" = --no-cycles ]; then
    cycles=0
    shift
fi
cxx=$1 table=$2 src=$3/src

# From the bottom up: each layer's folders, include root, the layers whose
# roots it is compiled with, and its other flags (one a line).
layers=()
declare -A folders=() root=() links=() flags=() layer_of=()
while read -r key value; do
    case $key in
    layer)
        layer=$value
        layers+=("$layer")
        ;;
    folder) folders[$layer]+="$value " ;;
    root) root[$layer]=$value ;;
    links) links[$layer]+="$value " ;;
    include) flags[$layer]+="-I$value"$'\n' ;;
    define) flags[$layer]+="-D$value"$'\n' ;;
    *)
        echo "FAIL: $table: unexpected line '$key $value'"
        exit 1
        ;;
    esac
done <"$table"
[ "${#layers[@]}" -gt 0 ] || { echo "FAIL: no layers in $table"; exit 1; }

failures=0 checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The registry client and the Docker client stand side by side: a link between
# them in the build would make the checks below pass it.
for pair in "vorlune_registry vorlune_docker" "vorlune_docker vorlune_registry"; do
    read -r from to <<<"$pair"
    checks=$((checks + 1))
    [[ " ${links[$from]:-} " != *" $to "* ]] || fail "$from links $to: the two must not see each other"
done

# The compiles run side by side, one a processor; each prints its failure, if
# any, into a file of $out.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
jobs=$(nproc) running=0
run() {
    checks=$((checks + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    "$@" >"$out/$checks" &
    running=$((running + 1))
}

errors() {  # COMPILER_OUTPUT: its first errors
    { grep -m 3 'error' <<<"$1" || head -n 3 <<<"$1"; } | sed 's/^/    /'
}

compiles() {  # LAYER HEADER FLAGS...
    local layer=$1 header=$2 err
    shift 2
    err=$(echo "#include \"$header\"" | "$cxx" -std=c++20 -fsyntax-only "$@" -x c++ - 2>&1 >/dev/null) && return
    echo "FAIL: $header does not compile as $layer is compiled:"
    errors "$err"
}

# Preprocessing is enough: the include is not found, or it is.
hidden() {  # LAYER OWNER HEADER FLAGS...
    local layer=$1 owner=$2 header=$3 err
    shift 3
    if err=$(echo "#include \"$header\"" | "$cxx" -std=c++20 -E "$@" -x c++ - 2>&1 >/dev/null); then
        echo "FAIL: $layer can include $header of $owner"
    elif ! grep -qF -e "$header: No such file or directory" -e "'$header' file not found" <<<"$err"; then
        echo "FAIL: including $header of $owner from $layer fails, but not for want of the file:"
        errors "$err"
    fi
}

headers() {  # FOLDER: its headers, as included
    (cd "$src" && find "$1" -type f \( -name '*.h' -o -name '*.hpp' \) | sort)
}

# The roots, and a layer for every folder of src/ that holds headers.
for layer in "${layers[@]}"; do
    checks=$((checks + 1))
    got=$(ls -A "${root[$layer]}" 2>/dev/null | sort | paste -sd' ')
    want=$(tr ' ' '\n' <<<"${folders[$layer]:-}" | grep . | sort | paste -sd' ')
    [ "$got" = "$want" ] || fail "$layer's include root holds '$got', expected '$want'"
    for folder in ${folders[$layer]:-}; do
        checks=$((checks + 1))
        if [ -n "${layer_of[$folder]:-}" ]; then
            fail "$folder/ is in both $layer and ${layer_of[$folder]}"
        elif [ "$(readlink -f "${root[$layer]}/$folder")" != "$(readlink -f "$src/$folder")" ]; then
            fail "$layer's include root has no link to src/$folder"
        fi
        layer_of[$folder]=$layer
    done
done
for dir in "$src"/*/; do
    folder=$(basename "$dir")
    checks=$((checks + 1))
    [ -n "${layer_of[$folder]:-}" ] || [ -z "$(headers "$folder")" ] || fail "src/$folder holds headers but is in no layer"
done

for layer in "${layers[@]}"; do
    own=(-I "${root[$layer]}")
    for linked in ${links[$layer]:-}; do own+=(-I "${root[$linked]}"); done
    [ -z "${flags[$layer]:-}" ] || mapfile -t -O "${#own[@]}" own <<<"${flags[$layer]%$'\n'}"
    for folder in ${folders[$layer]:-}; do
        for header in $(headers "$folder"); do
            # Windows-only headers compile in the Windows build alone.
            grep -q '^#include <windows.h>' "$src/$header" && continue
            run compiles "$layer" "$header" "${own[@]}"
        done
    done
    for other in "${layers[@]}"; do
        [ "$other" != "$layer" ] && [[ " ${links[$layer]:-} " != *" $other "* ]] || continue
        for folder in ${folders[$other]:-}; do
            for header in $(headers "$folder"); do
                run hidden "$layer" "$other" "$header" "${own[@]}"
            done
        done
    done
done

# Folders that include each other: one include each way, of src/ quoted.
if [ "$cycles" = 1 ]; then
    declare -A include=()
    while IFS= read -r hit; do
        file=${hit%%:*} rest=${hit#*:}
        line=${rest%%:*} text=${rest#*:}
        [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
        included=${BASH_REMATCH[1]}
        file=${file#"$src"/}
        from=${file%%/*} to=${included%%/*}
        [ "$to" != "$included" ] && [ "$to" != "$from" ] && [ -d "$src/$to" ] || continue
        [ -n "${include[$from $to]:-}" ] || include[$from $to]="$file:$line includes \"$included\""
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src")
    all=()
    for dir in "$src"/*/; do all+=("$(basename "$dir")"); done
    for a in "${all[@]}"; do
        for b in "${all[@]}"; do
            [[ $a < $b ]] || continue
            checks=$((checks + 1))
            [ -z "${include[$a $b]:-}" ] || [ -z "${include[$b $a]:-}" ] ||
                fail "src/$a and src/$b include each other: ${include[$a $b]}; ${include[$b $a]}"
        done
    done
    # Longer loops, through three folders or more (tsort names a loop's
    # folders in the order they include one another).
    loops() {
        local loop=() line
        while IFS= read -r line; do
            if [ "$line" = "tsort: -: input contains a loop:" ]; then
                [ "${#loop[@]}" -lt 3 ] || echo "${loop[*]}"
                loop=()
            else
                loop+=("${line#tsort: }")
            fi
        done
        [ "${#loop[@]}" -lt 3 ] || echo "${loop[*]}"
    }
    while read -r -a loop; do
        steps=""
        for i in "${!loop[@]}"; do
            next=${loop[$(((i + 1) % ${#loop[@]}))]}
            steps+="${include[${loop[$i]} $next]:-${loop[$i]}/ includes $next/}; "
        done
        checks=$((checks + 1))
        fail "src/ folders ${loop[*]} include one another in a loop: ${steps%; }"
    done < <(for key in "${!include[@]}"; do echo "$key"; done | tsort 2>&1 >/dev/null | loops)
fi

wait
for result in "$out"/*; do
    [ -s "$result" ] || continue
    cat "$result"
    failures=$((failures + 1))
done
echo "$checks checks, $failures failed"
[ "$failures" -eq 0 ]
