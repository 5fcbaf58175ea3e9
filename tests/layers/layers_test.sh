#!/usr/bin/env bash
# Each layer sees its own folders and those below it, nothing above: with the
# include roots a layer builds with, a header of a layer above is not found,
# and every header of the layer compiles on its own.
#   layers_test.sh CXX INCLUDE_ROOTS_DIR SOURCE_DIR
set -uo pipefail
cxx=$1 roots=$2 src=$3/src
# From the bottom up: a layer's library and its folders.
# vorlune_registry and vorlune_docker each link vorlune_net, not each other;
# in this order each is still checked against every layer above it.
layers=(vorlune_text vorlune_net vorlune_registry vorlune_docker vorlune_tasks vorlune_interface)
declare -A folders=(
    [vorlune_text]="text"
    [vorlune_net]="net"
    [vorlune_registry]="registry"
    [vorlune_docker]="process docker"
    [vorlune_tasks]="messages daemon images containers signin"
    [vorlune_interface]="shell ui"
)
failures=0 checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The compiles run side by side, one a processor; each failed one leaves a line in $out.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
jobs=$(nproc) running=0
check() {  # want(0: compiles, 1: does not) message include flags..., -- header
    local want=$1 message=$2
    shift 2
    checks=$((checks + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
    (
        got=0
        compiles "$@" || got=1
        [ "$got" = "$want" ] || echo "FAIL: $message" >"$out/$checks"
    ) &
    running=$((running + 1))
}

compiles() {  # include flags..., -- header
    local flags=() header
    while [ "$1" != -- ]; do flags+=("$1"); shift; done
    header=$2
    echo "#include \"$header\"" |
        "$cxx" -std=c++20 -fsyntax-only -DBOOST_ASIO_NO_DEPRECATED -I/usr/include/imgui "${flags[@]}" -x c++ - 2>/dev/null
}

seen=()
for i in "${!layers[@]}"; do
    layer=${layers[$i]}
    seen+=(-I "$roots/$layer")
    # The root holds links to the layer's folders and nothing else.
    got=$(ls "$roots/$layer" | sort | paste -sd' ')
    want=$(tr ' ' '\n' <<<"${folders[$layer]}" | sort | paste -sd' ')
    checks=$((checks + 1))
    [ "$got" = "$want" ] || fail "$layer's include root holds '$got', expected '$want'"
    for folder in ${folders[$layer]}; do
        for header in "$src/$folder"/*.h; do
            [ -e "$header" ] || continue
            name=$folder/${header##*/}
            # Windows-only headers compile in the Windows build alone.
            ! grep -q '<windows.h>' "$header" && [ "$name" != docker/pipe_stream.h ] || continue
            check 0 "$name does not compile with $layer's include roots" "${seen[@]}" -- "$name"
        done
    done
    for upper in "${layers[@]:$((i + 1))}"; do
        for folder in ${folders[$upper]}; do
            header=$(ls "$src/$folder"/*.h | head -n 1)
            name=$folder/${header##*/}
            check 1 "$layer can include $name of $upper" "${seen[@]}" -- "$name"
        done
    done
done
wait
for result in "$out"/*; do
    [ -e "$result" ] || continue
    cat "$result"
    failures=$((failures + 1))
done
echo "$checks checks, $failures failed"
[ "$failures" -eq 0 ]
