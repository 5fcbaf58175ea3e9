#!/usr/bin/env bash
# Builds in Release in its own folder, starts private peers through the tests'
# fixtures (tests/support), each on a free port it picks itself: a seeded dockerd
# on tcp and a unix socket, a dockerd with --tlsverify, an sshd whose sessions
# reach the first dockerd, a registry, a search index, a registry of 1,000
# repositories; then the loopback answer server on a free port and Xvfb on a
# free display. The addresses are read from the env files the fixtures write
# into the run's state folder. It measures, prints every figure beside its
# reference, and stops the peers. Figures are printed, never asserted; a step or
# a peer that breaks, or a figure missing from the table, fails the run.
#
#   bench.sh           every figure in its rounds; the table goes on top of bench/RESULTS.md
#   bench.sh --short   every figure once (one round, one repetition, the shortest
#                      measuring times): that the bench still runs whole; writes no RESULTS.md
#   VORLUNE_BENCH_BUILD_DIR   build folder (default: ./build-bench)
#   VORLUNE_SKIP_INSTALL=1    skip scripts/install.sh
set -euo pipefail
bench_start=$(date +%s%N)
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_BENCH_BUILD_DIR:-$root/build-bench}
short=0
case "${1:-}" in
    --short) short=1 ;;
    "") ;;
    *) echo "usage: $0 [--short]" >&2; exit 2 ;;
esac
if [ "$short" = 1 ]; then
    startup_runs=1 idle_seconds=1 subscribed_seconds=1 rounds=1 round_min_time=0 pull_runs=1 search_rounds=1 run_runs=1
    gbench_runs=(--benchmark_min_time=0)
    gbench_label="one iteration each"
else
    startup_runs=7 idle_seconds=10 subscribed_seconds=30 rounds=9 round_min_time=0.3 pull_runs=3 search_rounds=5 run_runs=5
    gbench_runs=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
    gbench_label="3 repetitions, medians"
fi
# Compiler cache, as scripts/test.sh sets it, unless the caller chose otherwise.
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

[ "${VORLUNE_SKIP_INSTALL:-}" = 1 ] || bash "$root/scripts/install.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLUNE_TESTS=OFF -DVORLUNE_BENCH=ON >/dev/null
cmake --build "$build" --target vorlune vorlune_bench vorlune_bench_server vorlune_bench_tool trivial_window imgui_window
bin=$build/bench
app=$build/vorlune
tool=$bin/vorlune_bench_tool
measure_start=$(date +%s%N)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

state=$(mktemp -d /tmp/vorlune-bench.XXXXXX)
results=$state/results.txt
: >"$results"
pids=()  # the server and Xvfb
pid=     # the window under measurement
cleanup() {
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    for peer in "${pids[@]}"; do kill -TERM "$peer" 2>/dev/null || true; done
    sleep 0.5
    bash "$root/tests/support/registry.sh" stop "$state/registry" >/dev/null 2>&1 || true
    bash "$root/tests/support/search_index.sh" stop "$state/search_index" >/dev/null 2>&1 || true
    bash "$root/tests/support/registry_seeded.sh" stop "$state/catalog" >/dev/null 2>&1 || true
    bash "$root/tests/support/dockerd.sh" stop "$state/dockerd" >/dev/null 2>&1 || true
    bash "$root/tests/support/dockerd.sh" stop "$state/dockerd-tls" >/dev/null 2>&1 || true
    bash "$root/tests/support/sshd.sh" stop "$state/sshd" >/dev/null 2>&1 || true
    # The fixtures lock the state folder's parent entry while resolving it.
    rm -rf "$state" "$state.lock"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
fail() { echo "bench.sh: $*" >&2; exit 1; }
# A figure that is not a number is a step that broke.
result() {
    [[ $2 =~ ^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$ ]] || fail "no value for $1 (got '$2')"
    echo "$1 $2 $3" >>"$results"
    printf '  %-28s %s %s\n' "$1" "$2" "$3"
}
now_ns() { date +%s%N; }
# Nothing at all for no values, so that a round that gave none is seen.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# A value of the env file a fixture wrote into $state/FIXTURE, as
# tests/support/with_peers.sh hands them to the tests.
peer_env() {  # fixture, key
    local value
    value=$(sed -n "s/^$2=//p" "$state/$1/env" 2>/dev/null | head -1)
    [ -n "$value" ] || fail "no $2 in $state/$1/env: is the $1 fixture up?"
    echo "$value"
}
port_of() { echo "${1##*:}"; }  # host:port

say "peers"
t=$(now_ns)
# Port 0: each fixture takes a free port and writes its addresses to its env file.
bash "$root/tests/support/dockerd.sh" up 0 "$state/dockerd"
bash "$root/tests/support/registry.sh" start 0 "$state/registry" "$state/dockerd"
bash "$root/tests/support/search_index.sh" start 0 "$state/search_index"
bash "$root/tests/support/registry_seeded.sh" start many 0 "$state/catalog" 1000
bash "$root/tests/support/dockerd.sh" start 0 "$state/dockerd-tls" tls
bash "$root/tests/support/sshd.sh" start 0 "$state/sshd" "$state/dockerd"
docker_address=$(peer_env dockerd VORLUNE_TEST_DOCKER)
docker_port=$(port_of "$docker_address")
docker_unix=$(peer_env dockerd VORLUNE_TEST_DOCKER_UNIX)
tls_host=$(peer_env dockerd-tls VORLUNE_TEST_DOCKER_TLS_HOST)
tls_certs=$(peer_env dockerd-tls VORLUNE_TEST_DOCKER_TLS_CERTS)
ssh_host=$(peer_env sshd VORLUNE_TEST_SSH_HOST)
ssh_bin=$(peer_env sshd VORLUNE_TEST_SSH_BIN)
registry=$(peer_env registry VORLUNE_TEST_REGISTRY)
index=$(peer_env search_index VORLUNE_TEST_INDEX)
catalog=$(peer_env catalog VORLUNE_TEST_REGISTRY_MANY)
# The answer server takes a free port too and names it.
"$bin/vorlune_bench_server" 0 >"$state/server.log" 2>&1 &
pids+=($!)
disown $!
source "$root/tests/support/xvfb.sh"
start_xvfb "$state" || fail "Xvfb did not start"
pids+=("$xvfb_pid")
disown "$xvfb_pid"
server_port=
for _ in $(seq 100); do
    server_port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$state/server.log")
    [ -z "$server_port" ] || break
    sleep 0.1
done
[ -n "$server_port" ] || fail "vorlune_bench_server did not listen: $(cat "$state/server.log")"
server=127.0.0.1:$server_port
echo "peers up in $(( ($(now_ns) - t) / 1000000 )) ms (display $DISPLAY): dockerd $docker_address," \
    "TLS dockerd $tls_host, sshd $ssh_host, registry $registry, search index $index, catalogue $catalog," \
    "answer server $server"
# The multi-platform image of figure 13, pushed with curl.
bash "$root/tests/registry/push_card_image.sh" push "$state/registry" "$state/card"
card_repository=$(peer_env card VORLUNE_TEST_CARD_REPOSITORY)

# A wsl that records its calls and succeeds, so the bootstrap goes straight to the daemon.
mkdir -p "$state/bin" "$state/run"
printf '#!/bin/sh\necho "$*" >> %s/wsl.calls\nexit 0\n' "$state" >"$state/bin/wsl"
chmod +x "$state/bin/wsl"
connected_env=(env "DOCKER_HOST=tcp://$docker_address" "PATH=$state/bin:$PATH")
# No wsl at all: the bootstrap fails and "Initializing docker" stays on show.
initializing_env=(env "DOCKER_HOST=tcp://127.0.0.1:1" "PATH=/usr/sbin:/usr/bin:/sbin:/bin")

# Starts a program in the background in $state/run; sets $pid and $window.
start_window() {  # title, command...
    local title=$1
    shift
    (cd "$state/run" && exec "$@" >>"$state/app.out" 2>>"$state/app.err") &
    pid=$!
    window=$(timeout 20 xdotool search --sync --name "^$title\$" | head -1) || fail "no window '$title' within 20 s"
}
stop_window() { kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

say "1. start to first frame under Xvfb ($startup_runs run(s) each, taking turns)"
"${connected_env[@]}" "$tool" startup "$startup_runs" "$app" "$bin/trivial_window" "$bin/imgui_window" | tee -a "$state/tool.out" |
    sed -n 's/^RESULT //p' | while read -r k v u; do result "$k" "$v" "$u"; done
grep -v '^RESULT' "$state/tool.out" || true

say "2. CPU of the idle window over $idle_seconds s"
hz=$(getconf CLK_TCK)
# Connections of $pid to the daemon: the event subscription holds one open.
daemon_connections() { ss -Htnp state established "( dport = :$docker_port )" | grep -c "pid=$pid," || true; }
idle_cpu() {  # key, seconds, env...
    local key=$1 seconds=$2
    shift 2
    start_window Vorlune "$@" "$app"
    sleep 2
    local before after open
    before=$(cpu_ticks "$pid")
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    open=$(daemon_connections)
    stop_window
    result "$key" "$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.3f", t / hz }')" "cpu_s"
    echo "  connections open to the daemon at the end: $open"
}
rm -f "$state/wsl.calls"
idle_cpu idle_cpu_connected "$idle_seconds" "${connected_env[@]}"
echo "  wsl calls of the connected run: $(paste -sd';' "$state/wsl.calls" 2>/dev/null || echo none)"
idle_cpu idle_cpu_initializing "$idle_seconds" "${initializing_env[@]}"
say "2. CPU of the connected window over $subscribed_seconds s, its event subscription open"
idle_cpu idle_cpu_subscribed_30s "$subscribed_seconds" "${connected_env[@]}"
say "2. CPU of the connected window over $idle_seconds s, a container with a health check every second running"
health=$(docker -H "tcp://$docker_address" run -d --health-cmd true --health-interval 1s vorlune-seed:latest)
idle_cpu idle_cpu_health_checked "$idle_seconds" "${connected_env[@]}"
echo "  health probes run: $(docker -H "tcp://$docker_address" inspect -f '{{len .State.Health.Log}} kept, status {{.State.Health.Status}}' "$health")"
docker -H "tcp://$docker_address" rm -f "$health" >/dev/null

say "3-8. in-process benchmarks (Google Benchmark, $gbench_label)"
VORLUNE_BENCH_SERVER=$server VORLUNE_BENCH_DOCKER=$docker_address \
    VORLUNE_BENCH_REGISTRY=$registry VORLUNE_BENCH_CARD_REPOSITORY="$card_repository" \
    VORLUNE_BENCH_REGISTRY_CATALOG=$catalog \
    VORLUNE_BENCH_DOCKER_UNIX="$docker_unix" \
    VORLUNE_BENCH_DOCKER_TLS="$tls_host" VORLUNE_BENCH_DOCKER_TLS_CERTS="$tls_certs" \
    VORLUNE_BENCH_DOCKER_SSH="$ssh_host" PATH="$ssh_bin:$PATH" \
    "$bin/vorlune_bench" "${gbench_runs[@]}" \
    --benchmark_out="$state/gbench.json" --benchmark_out_format=json

say "4. curl against the same daemon: 2,000 pings in one process"
ping_url="http://$docker_address/v1.40/_ping?n=[1-2000]"
for parallel in 1 4 16; do
    t=$(now_ns)
    if [ "$parallel" = 1 ]; then
        curl -sf -o /dev/null -w '%{time_starttransfer}\n' "$ping_url" >"$state/ping_times"
    else
        curl -sf -o /dev/null -Z --parallel-max "$parallel" "$ping_url" 2>/dev/null
    fi
    result "ping_curl_$parallel" "$(awk -v n=2000 -v ns=$(($(now_ns) - t)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }')" "per_s"
done
t=$(now_ns)
curl -sf -o /dev/null --unix-socket "${docker_unix#unix://}" "http://docker/v1.40/_ping?n=[1-2000]"
result ping_curl_unix "$(awk -v n=2000 -v ns=$(($(now_ns) - t)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }')" "per_s"
result ping_daemon_answer "$(awk '{ print $1 * 1e6 }' "$state/ping_times" | median)" "us"

say "5-6. the client's fetch of the 10,000-record list and curl's (20 fetches, one connection), interleaved in $rounds round(s)"
# This machine's speed drifts by a third within minutes: only figures taken
# side by side compare.
: >"$state/fetch_app"
: >"$state/fetch_curl"
for _ in $(seq "$rounds"); do
    VORLUNE_BENCH_SERVER=$server "$bin/vorlune_bench" --benchmark_filter='^BM_client_fetch_list' \
        --benchmark_min_time="$round_min_time" 2>/dev/null | awk '$1 ~ /^BM_client_fetch_list/ { print $2 }' >>"$state/fetch_app"
    curl -sf -o /dev/null -w '%{time_total} %{size_download}\n' \
        "http://$server/v1.40/images/json?n=[1-20]" >"$state/list_times"
    awk '{ print $1 * 1000 }' "$state/list_times" | median >>"$state/fetch_curl"
done
echo "  client (ms): $(paste -sd' ' "$state/fetch_app"); curl (ms): $(paste -sd' ' "$state/fetch_curl")"
result list_fetch_app "$(median <"$state/fetch_app")" "ms"
result list_fetch_curl "$(median <"$state/fetch_curl")" "ms"
result list_body "$(awk 'NR == 1 { print $2 }' "$state/list_times")" "bytes"

say "15. a catalogue of 1,000 repositories: the client's listing and curl's fetch of the same pages, interleaved in $rounds round(s)"
# The pages' URLs, each page's Link followed as the client follows it.
page_urls=()
page_args=()  # curl's: each URL with its own -o
next="/v2/_catalog?n=100"
while [ -n "$next" ]; do
    page_urls+=("http://$catalog$next")
    page_args+=(-o /dev/null "http://$catalog$next")
    next=$(curl -sf -D - -o /dev/null "http://$catalog$next" | tr -d '\r' | sed -n 's/^[Ll]ink: <\(.*\)>; rel="next"$/\1/p')
done
: >"$state/catalog_app"
: >"$state/catalog_curl"
for _ in $(seq "$rounds"); do
    VORLUNE_BENCH_REGISTRY_CATALOG=$catalog "$bin/vorlune_bench" --benchmark_filter='^BM_registry_catalog/' \
        --benchmark_min_time="$round_min_time" 2>/dev/null | awk '$1 ~ /^BM_registry_catalog\// { print $2 }' >>"$state/catalog_app"
    # One process, one connection: the sum of the transfers' times.
    curl -sf -w '%{time_total}\n' "${page_args[@]}" |
        awk '{ s += $1 } END { print s * 1000 }' >>"$state/catalog_curl"
done
echo "  ${#page_urls[@]} pages; client (ms): $(paste -sd' ' "$state/catalog_app"); curl (ms): $(paste -sd' ' "$state/catalog_curl")"
result catalog_list_app "$(median <"$state/catalog_app")" "ms"
result catalog_list_curl "$(median <"$state/catalog_curl")" "ms"
result catalog_pages "${#page_urls[@]}" "pages"

say "9. pull of $registry/vorlune/layers:v1 ($pull_runs run(s) each, image removed before each)"
image=$registry/vorlune/layers
auth=$(printf '%s' '{"username":null,"password":null,"auth":null,"email":null,"serveraddress":null,"identitytoken":null,"registrytoken":null}' | base64 -w0)
remove_image() {
    curl -s -o /dev/null -X DELETE "http://$docker_address/v1.40/images/$image:v1?force=true"
}
# A pull that ends without the image is a step that broke.
check_pulled() {  # by whom
    curl -sf -o /dev/null "http://$docker_address/v1.40/images/$image:v1/json" ||
        fail "the image is missing after $1's pull"
}
: >"$state/pull_app"
: >"$state/pull_curl"
for _ in $(seq "$pull_runs"); do
    remove_image
    "$tool" pull "$docker_address" "$image:v1" | sed -n 's/^RESULT pull_app \([0-9.]*\) ms/\1/p' >>"$state/pull_app"
    check_pulled the client
    remove_image
    curl -sf -o "$state/pull_body" -w '%{time_total}\n' -X POST -H "X-Registry-Auth: $auth" \
        -H "Content-Type: application/json" \
        "http://$docker_address/v1.40/images/create?fromImage=${registry//:/%3A}%2Fvorlune%2Flayers&fromSrc=&repo=&tag=v1&platform=" |
        awk '{ print $1 * 1000 }' >>"$state/pull_curl"
    ! grep -q '"error' "$state/pull_body" || fail "curl's pull reported an error: $(head -c 300 "$state/pull_body")"
    check_pulled curl
done
echo "  app runs (ms): $(paste -sd' ' "$state/pull_app"); curl runs (ms): $(paste -sd' ' "$state/pull_curl")"
result pull_app "$(median <"$state/pull_app")" "ms"
result pull_curl "$(median <"$state/pull_curl")" "ms"

say "13. image cards: fetch_card beside curl's same requests on one connection (20 cards each), in $rounds round(s)"
registry_url=http://$registry
manifest_accept='application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json'
config_digest() {  # manifest URL
    curl -sf -H "Accept: $manifest_accept" "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["config"]["digest"])'
}
# curl's config: the requests of one card, 20 times over.
card_requests() {  # kind, manifest URLs...
    local kind=$1 url
    shift
    for _ in $(seq 20); do
        for url in "$@"; do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done
    done >"$state/card_$kind.curl"
    echo "$#" >"$state/card_$kind.count"
}
amd64_manifest=$registry_url/v2/$card_repository/manifests/$(peer_env card VORLUNE_TEST_CARD_AMD64_DIGEST)
card_requests index "$registry_url/v2/$card_repository/manifests/multi" "$amd64_manifest" \
    "$registry_url/v2/$card_repository/blobs/$(config_digest "$amd64_manifest")"
card_requests docker "$registry_url/v2/vorlune/layers/manifests/v1" \
    "$registry_url/v2/vorlune/layers/blobs/$(config_digest "$registry_url/v2/vorlune/layers/manifests/v1")"
for kind in index docker; do : >"$state/card_app_$kind"; : >"$state/card_curl_$kind"; done
for _ in $(seq "$rounds"); do
    rm -f "$state"/card_app_*.round
    VORLUNE_BENCH_REGISTRY=$registry VORLUNE_BENCH_CARD_REPOSITORY="$card_repository" \
        "$bin/vorlune_bench" --benchmark_filter='^BM_fetch_card' --benchmark_min_time="$round_min_time" 2>/dev/null |
        awk '$1 ~ /^BM_fetch_card\/kind:0/ { print $2 > "'"$state/card_app_index.round"'" }
             $1 ~ /^BM_fetch_card\/kind:1/ { print $2 > "'"$state/card_app_docker.round"'" }'
    for kind in index docker; do
        [ -s "$state/card_app_$kind.round" ] || fail "BM_fetch_card gave no time for the $kind card"
        awk '{ print $1 / 1000 }' "$state/card_app_$kind.round" >>"$state/card_app_$kind"
        # One card is the sum of its requests' times.
        curl -sf -H "Accept: $manifest_accept" -w '%{time_total}\n' -K "$state/card_$kind.curl" |
            awk -v n="$(cat "$state/card_$kind.count")" '{ s += $1 } NR % n == 0 { print s * 1000; s = 0 }' |
            median >>"$state/card_curl_$kind"
    done
done
for kind in index docker; do
    echo "  $kind: fetch_card (ms): $(paste -sd' ' "$state/card_app_$kind"); curl (ms): $(paste -sd' ' "$state/card_curl_$kind")"
    result "card_app_$kind" "$(median <"$state/card_app_$kind")" "ms"
    result "card_curl_$kind" "$(median <"$state/card_curl_$kind")" "ms"
done
say "14. search through the engine, which asks $index ($search_rounds round(s) of 20 one after another, taking turns)"
search_term=$index/busybox
# The very request the client sends, 20 times on one connection.
search_url="http://$docker_address/v1.40/images/search?term=${index//:/%3A}%2Fbusybox&limit=25"
search_args=()
for _ in $(seq 20); do search_args+=(-o /dev/null "$search_url"); done
: >"$state/search_app"
: >"$state/search_curl"
for _ in $(seq "$search_rounds"); do
    "$tool" search "$docker_address" "$search_term" 20 | tee "$state/search_out" |
        sed -n 's/^RESULT search_app \([0-9.]*\) ms/\1/p' >>"$state/search_app"
    curl -sf -w '%{time_total}\n' "${search_args[@]}" |
        awk '{ print $1 * 1000 }' | median >>"$state/search_curl"
done
echo "  client (ms): $(paste -sd' ' "$state/search_app"); curl (ms): $(paste -sd' ' "$state/search_curl")"
echo "  results of each search: $(sed -n 's/^RESULT search_results \([0-9]*\) count/\1/p' "$state/search_out")"
result search_app "$(median <"$state/search_app")" "ms"
result search_curl "$(median <"$state/search_curl")" "ms"

say "12. docker run in a terminal to the list showing the container running ($run_runs run(s))"
"$tool" run-to-row "$docker_address" vorlune-seed:latest "$run_runs" | sed -n 's/^RESULT //p' |
    while read -r k v u; do result "$k" "$v" "$u"; done

say "10. resident memory with 1,000 images listed"
t=$(now_ns)
python3 "$root/bench/seed_images.py" "$docker_address" 1000
echo "  1,000 tiny distinct images loaded in $(( ($(now_ns) - t) / 1000000 )) ms"
read -r bx by < <("$tool" button-position Installed)
# Presses "Installed" in $window and gives the list time to arrive.
press_installed() {
    xdotool mousemove --window "$window" "$bx" "$by"
    sleep 0.3
    xdotool mousedown 1
    sleep 0.1
    xdotool mouseup 1
    sleep 3
}
start_window Vorlune "${connected_env[@]}" "$app"
sleep 2
result rss_app_connected "$(status_kb "$pid" VmRSS)" "kB"
press_installed
# VORLUNE_BENCH_SHOT=FILE.png keeps a picture of the page, to check the click landed.
[ -z "${VORLUNE_BENCH_SHOT:-}" ] || import -window "$window" "$VORLUNE_BENCH_SHOT" || true
result rss_app_listed "$(status_kb "$pid" VmRSS)" "kB"
result hwm_app_listed "$(status_kb "$pid" VmHWM)" "kB"
stop_window
start_window Trivial "$bin/trivial_window" --stay
sleep 1
result rss_trivial "$(status_kb "$pid" VmRSS)" "kB"
result hwm_trivial "$(status_kb "$pid" VmHWM)" "kB"
stop_window

say "11. resident memory with 10,000 images listed from the loopback answer server"
# The server answers the pings too, so the window connects to it.
listed_env=(env "DOCKER_HOST=tcp://$server" "PATH=$state/bin:$PATH")
start_window Vorlune "${listed_env[@]}" "$app"
sleep 2
result rss_app_connected_10k "$(status_kb "$pid" VmRSS)" "kB"
press_installed
result rss_app_listed_10k "$(status_kb "$pid" VmRSS)" "kB"
result hwm_app_listed_10k "$(status_kb "$pid" VmHWM)" "kB"
stop_window
start_window "Bare ImGui" "$bin/imgui_window" --stay
sleep 1
result rss_imgui "$(status_kb "$pid" VmRSS)" "kB"
stop_window

result bench_measure "$(( ($(now_ns) - measure_start) / 1000000000 ))" "s"
result bench_total "$(( ($(now_ns) - bench_start) / 1000000000 ))" "s"
say "figures"
echo "load average at the start of the measurements: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"
# The report fails, after the table, when a figure or a benchmark is missing.
report_status=0
report=$(python3 "$root/bench/report.py" "$results" "$state/gbench.json") || report_status=$?
echo "$report"
[ "$report_status" = 0 ] || fail "figures are missing (see above): the bench is broken"
if [ "$short" = 1 ]; then
    echo "short run: every figure measured once; bench/RESULTS.md left as it was"
    exit 0
fi
# The newest run goes on top of bench/RESULTS.md, under its one-line heading.
record=$root/bench/RESULTS.md
{
    sed -n '1,/^Written by/p' "$record"
    echo
    echo "## $(date -u +%F) at $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) processors"
    echo
    echo "Load average at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
    echo '```'
    echo "$report"
    echo '```'
    sed '1,/^Written by/d' "$record"
} >"$record.new"
mv "$record.new" "$record"
