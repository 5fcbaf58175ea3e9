#!/usr/bin/env bash
# Builds in Release in its own folder, starts private peers (dockerd on
# 127.0.0.1:23790 and a unix socket, a TLS dockerd on 127.0.0.1:23791, an sshd
# on 127.0.0.1:23792 whose sessions reach the first dockerd, a registry on
# 127.0.0.1:5090, the loopback answer server on 127.0.0.1:5091, a search index on 127.0.0.1:5092, a registry of
# 1,000 repositories on 127.0.0.1:5093, Xvfb), measures, prints every figure beside its reference, and stops the
# peers. Figures are printed, never asserted.
#   VORLUNE_BENCH_BUILD_DIR   build folder (default: ./build-bench)
#   VORLUNE_SKIP_INSTALL=1    skip scripts/install.sh
set -euo pipefail
bench_start=$(date +%s%N)
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_BENCH_BUILD_DIR:-$root/build-bench}
docker_port=23790
registry_port=5090
server_port=5091
index_port=5092
catalog_port=5093
tls_port=23791
ssh_port=23792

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
    rm -rf "$state"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
result() { echo "$1 $2 $3" >>"$results"; printf '  %-28s %s %s\n' "$1" "$2" "$3"; }
now_ns() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

say "peers"
t=$(now_ns)
bash "$root/tests/support/dockerd.sh" up "$docker_port" "$state/dockerd"
bash "$root/tests/support/registry.sh" start "$registry_port" "$state/registry" "$state/dockerd"
bash "$root/tests/support/search_index.sh" start "$index_port" "$state/search_index"
bash "$root/tests/support/registry_seeded.sh" start many "$catalog_port" "$state/catalog" 1000
bash "$root/tests/support/dockerd.sh" start "$tls_port" "$state/dockerd-tls" tls
bash "$root/tests/support/sshd.sh" start "$ssh_port" "$state/sshd" "$state/dockerd"
"$bin/vorlune_bench_server" "$server_port" >"$state/server.log" 2>&1 &
pids+=($!)
disown $!
source "$root/tests/support/xvfb.sh"
start_xvfb "$state" || exit 1
pids+=("$xvfb_pid")
disown "$xvfb_pid"
for _ in $(seq 100); do
    grep -q listening "$state/server.log" && break
    sleep 0.1
done
echo "peers up in $(( ($(now_ns) - t) / 1000000 )) ms (display $DISPLAY)"
# The multi-platform image of figure 13, pushed with curl.
bash "$root/tests/registry/push_card_image.sh" push "$state/registry" "$state/card"
card_env() { sed -n "s/^$1=//p" "$state/card/env"; }
card_repository=$(card_env VORLUNE_TEST_CARD_REPOSITORY)

# A wsl that records its calls and succeeds, so the bootstrap goes straight to the daemon.
mkdir -p "$state/bin" "$state/run"
printf '#!/bin/sh\necho "$*" >> %s/wsl.calls\nexit 0\n' "$state" >"$state/bin/wsl"
chmod +x "$state/bin/wsl"
connected_env=(env "DOCKER_HOST=tcp://127.0.0.1:$docker_port" "PATH=$state/bin:$PATH")
# No wsl at all: the bootstrap fails and "Initializing docker" stays on show.
initializing_env=(env "DOCKER_HOST=tcp://127.0.0.1:1" "PATH=/usr/sbin:/usr/bin:/sbin:/bin")

# Starts a program in the background in $state/run; sets $pid and $window.
start_window() {  # title, command...
    local title=$1
    shift
    (cd "$state/run" && exec "$@" >>"$state/app.out" 2>>"$state/app.err") &
    pid=$!
    window=$(timeout 20 xdotool search --sync --name "^$title\$" | head -1)
}
stop_window() { kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

say "1. start to first frame under Xvfb (7 runs each, taking turns)"
"${connected_env[@]}" "$tool" startup 7 "$app" "$bin/trivial_window" "$bin/imgui_window" | tee -a "$state/tool.out" |
    sed -n 's/^RESULT //p' | while read -r k v u; do result "$k" "$v" "$u"; done
grep -v '^RESULT' "$state/tool.out" || true

say "2. CPU of the idle window over 10 s"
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
idle_cpu idle_cpu_connected 10 "${connected_env[@]}"
echo "  wsl calls of the connected run: $(paste -sd';' "$state/wsl.calls" 2>/dev/null || echo none)"
idle_cpu idle_cpu_initializing 10 "${initializing_env[@]}"
say "2. CPU of the connected window over 30 s, its event subscription open"
idle_cpu idle_cpu_subscribed_30s 30 "${connected_env[@]}"
say "2. CPU of the connected window over 10 s, a container with a health check every second running"
health=$(docker -H "tcp://127.0.0.1:$docker_port" run -d --health-cmd true --health-interval 1s vorlune-seed:latest)
idle_cpu idle_cpu_health_checked 10 "${connected_env[@]}"
echo "  health probes run: $(docker -H "tcp://127.0.0.1:$docker_port" inspect -f '{{len .State.Health.Log}} kept, status {{.State.Health.Status}}' "$health")"
docker -H "tcp://127.0.0.1:$docker_port" rm -f "$health" >/dev/null

say "3-8. in-process benchmarks (Google Benchmark, 3 repetitions, medians)"
VORLUNE_BENCH_SERVER=127.0.0.1:$server_port VORLUNE_BENCH_DOCKER=127.0.0.1:$docker_port \
    VORLUNE_BENCH_REGISTRY=127.0.0.1:$registry_port VORLUNE_BENCH_CARD_REPOSITORY="$card_repository" \
    VORLUNE_BENCH_REGISTRY_CATALOG=127.0.0.1:$catalog_port \
    VORLUNE_BENCH_DOCKER_UNIX="unix://$state/dockerd/docker.sock" \
    VORLUNE_BENCH_DOCKER_TLS="tcp://127.0.0.1:$tls_port" VORLUNE_BENCH_DOCKER_TLS_CERTS="$state/dockerd-tls/client" \
    VORLUNE_BENCH_DOCKER_SSH="ssh://root@127.0.0.1:$ssh_port" PATH="$state/sshd/bin:$PATH" \
    "$bin/vorlune_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$state/gbench.json" --benchmark_out_format=json

say "4. curl against the same daemon: 2,000 pings in one process"
ping_url="http://127.0.0.1:$docker_port/v1.40/_ping?n=[1-2000]"
for parallel in 1 4 16; do
    t=$(now_ns)
    if [ "$parallel" = 1 ]; then
        curl -s -o /dev/null -w '%{time_starttransfer}\n' "$ping_url" >"$state/ping_times"
    else
        curl -s -o /dev/null -Z --parallel-max "$parallel" "$ping_url" 2>/dev/null
    fi
    result "ping_curl_$parallel" "$(awk -v n=2000 -v ns=$(($(now_ns) - t)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }')" "per_s"
done
t=$(now_ns)
curl -s -o /dev/null --unix-socket "$state/dockerd/docker.sock" "http://docker/v1.40/_ping?n=[1-2000]"
result ping_curl_unix "$(awk -v n=2000 -v ns=$(($(now_ns) - t)) 'BEGIN { printf "%.0f", n / (ns / 1e9) }')" "per_s"
result ping_daemon_answer "$(awk '{ print $1 * 1e6 }' "$state/ping_times" | median)" "us"

say "5-6. the client's fetch of the 10,000-record list and curl's (20 fetches, one connection), interleaved in 9 rounds"
# This machine's speed drifts by a third within minutes: only figures taken
# side by side compare.
: >"$state/fetch_app"
: >"$state/fetch_curl"
for round in 1 2 3 4 5 6 7 8 9; do
    VORLUNE_BENCH_SERVER=127.0.0.1:$server_port "$bin/vorlune_bench" --benchmark_filter='^BM_client_fetch_list' \
        --benchmark_min_time=0.3 2>/dev/null | awk '$1 ~ /^BM_client_fetch_list/ { print $2 }' >>"$state/fetch_app"
    curl -s -o /dev/null -w '%{time_total} %{size_download}\n' \
        "http://127.0.0.1:$server_port/v1.40/images/json?n=[1-20]" >"$state/list_times"
    awk '{ print $1 * 1000 }' "$state/list_times" | median >>"$state/fetch_curl"
done
echo "  client (ms): $(paste -sd' ' "$state/fetch_app"); curl (ms): $(paste -sd' ' "$state/fetch_curl")"
result list_fetch_app "$(median <"$state/fetch_app")" "ms"
result list_fetch_curl "$(median <"$state/fetch_curl")" "ms"
result list_body "$(awk 'NR == 1 { print $2 }' "$state/list_times")" "bytes"

say "15. a catalogue of 1,000 repositories: the client's listing and curl's fetch of the same pages, interleaved in 9 rounds"
catalog=127.0.0.1:$catalog_port
# The pages' URLs, each page's Link followed as the client follows it.
page_urls=()
page_args=()  # curl's: each URL with its own -o
next="/v2/_catalog?n=100"
while [ -n "$next" ]; do
    page_urls+=("http://$catalog$next")
    page_args+=(-o /dev/null "http://$catalog$next")
    next=$(curl -s -D - -o /dev/null "http://$catalog$next" | tr -d '\r' | sed -n 's/^[Ll]ink: <\(.*\)>; rel="next"$/\1/p')
done
: >"$state/catalog_app"
: >"$state/catalog_curl"
for round in 1 2 3 4 5 6 7 8 9; do
    VORLUNE_BENCH_REGISTRY_CATALOG=$catalog "$bin/vorlune_bench" --benchmark_filter='^BM_registry_catalog/' \
        --benchmark_min_time=0.3 2>/dev/null | awk '$1 ~ /^BM_registry_catalog\// { print $2 }' >>"$state/catalog_app"
    # One process, one connection: the sum of the transfers' times.
    curl -s -w '%{time_total}\n' "${page_args[@]}" |
        awk '{ s += $1 } END { print s * 1000 }' >>"$state/catalog_curl"
done
echo "  ${#page_urls[@]} pages; client (ms): $(paste -sd' ' "$state/catalog_app"); curl (ms): $(paste -sd' ' "$state/catalog_curl")"
result catalog_list_app "$(median <"$state/catalog_app")" "ms"
result catalog_list_curl "$(median <"$state/catalog_curl")" "ms"
result catalog_pages "${#page_urls[@]}" "pages"

say "9. pull of 127.0.0.1:$registry_port/vorlune/layers:v1 (3 runs each, image removed before each)"
image=127.0.0.1:$registry_port/vorlune/layers
auth=$(printf '%s' '{"username":null,"password":null,"auth":null,"email":null,"serveraddress":null,"identitytoken":null,"registrytoken":null}' | base64 -w0)
remove_image() {
    curl -s -o /dev/null -X DELETE "http://127.0.0.1:$docker_port/v1.40/images/$image:v1?force=true"
}
: >"$state/pull_app"
: >"$state/pull_curl"
for _ in 1 2 3; do
    remove_image
    "$tool" pull "127.0.0.1:$docker_port" "$image:v1" | sed -n 's/^RESULT pull_app \([0-9.]*\) ms/\1/p' >>"$state/pull_app"
    remove_image
    curl -s -o "$state/pull_body" -w '%{time_total}\n' -X POST -H "X-Registry-Auth: $auth" \
        -H "Content-Type: application/json" \
        "http://127.0.0.1:$docker_port/v1.40/images/create?fromImage=127.0.0.1%3A$registry_port%2Fvorlune%2Flayers&fromSrc=&repo=&tag=v1&platform=" |
        awk '{ print $1 * 1000 }' >>"$state/pull_curl"
    grep -q '"error' "$state/pull_body" && echo "  curl pull reported an error: $(head -c 300 "$state/pull_body")"
done
echo "  app runs (ms): $(paste -sd' ' "$state/pull_app"); curl runs (ms): $(paste -sd' ' "$state/pull_curl")"
result pull_app "$(median <"$state/pull_app")" "ms"
result pull_curl "$(median <"$state/pull_curl")" "ms"

say "13. image cards: fetch_card beside curl's same requests on one connection (20 cards each), in 9 rounds"
registry_url=http://127.0.0.1:$registry_port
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
amd64_manifest=$registry_url/v2/$card_repository/manifests/$(card_env VORLUNE_TEST_CARD_AMD64_DIGEST)
card_requests index "$registry_url/v2/$card_repository/manifests/multi" "$amd64_manifest" \
    "$registry_url/v2/$card_repository/blobs/$(config_digest "$amd64_manifest")"
card_requests docker "$registry_url/v2/vorlune/layers/manifests/v1" \
    "$registry_url/v2/vorlune/layers/blobs/$(config_digest "$registry_url/v2/vorlune/layers/manifests/v1")"
for kind in index docker; do : >"$state/card_app_$kind"; : >"$state/card_curl_$kind"; done
for round in 1 2 3 4 5 6 7 8 9; do
    VORLUNE_BENCH_REGISTRY=127.0.0.1:$registry_port VORLUNE_BENCH_CARD_REPOSITORY="$card_repository" \
        "$bin/vorlune_bench" --benchmark_filter='^BM_fetch_card' --benchmark_min_time=0.3 2>/dev/null |
        awk '$1 ~ /^BM_fetch_card\/kind:0/ { print $2 > "'"$state/card_app_index.round"'" }
             $1 ~ /^BM_fetch_card\/kind:1/ { print $2 > "'"$state/card_app_docker.round"'" }'
    for kind in index docker; do
        awk '{ print $1 / 1000 }' "$state/card_app_$kind.round" >>"$state/card_app_$kind"
        # One card is the sum of its requests' times.
        curl -s -H "Accept: $manifest_accept" -w '%{time_total}\n' -K "$state/card_$kind.curl" |
            awk -v n="$(cat "$state/card_$kind.count")" '{ s += $1 } NR % n == 0 { print s * 1000; s = 0 }' |
            median >>"$state/card_curl_$kind"
    done
done
for kind in index docker; do
    echo "  $kind: fetch_card (ms): $(paste -sd' ' "$state/card_app_$kind"); curl (ms): $(paste -sd' ' "$state/card_curl_$kind")"
    result "card_app_$kind" "$(median <"$state/card_app_$kind")" "ms"
    result "card_curl_$kind" "$(median <"$state/card_curl_$kind")" "ms"
done
say "14. search through the engine, which asks 127.0.0.1:$index_port (5 rounds of 20 one after another, taking turns)"
search_term=127.0.0.1:$index_port/busybox
# The very request the client sends, 20 times on one connection.
search_url="http://127.0.0.1:$docker_port/v1.40/images/search?term=127.0.0.1%3A$index_port%2Fbusybox&limit=25"
search_args=()
for _ in $(seq 20); do search_args+=(-o /dev/null "$search_url"); done
: >"$state/search_app"
: >"$state/search_curl"
for _ in 1 2 3 4 5; do
    "$tool" search "127.0.0.1:$docker_port" "$search_term" 20 | tee "$state/search_out" |
        sed -n 's/^RESULT search_app \([0-9.]*\) ms/\1/p' >>"$state/search_app"
    curl -s -w '%{time_total}\n' "${search_args[@]}" |
        awk '{ print $1 * 1000 }' | median >>"$state/search_curl"
done
echo "  client (ms): $(paste -sd' ' "$state/search_app"); curl (ms): $(paste -sd' ' "$state/search_curl")"
echo "  results of each search: $(sed -n 's/^RESULT search_results \([0-9]*\) count/\1/p' "$state/search_out")"
result search_app "$(median <"$state/search_app")" "ms"
result search_curl "$(median <"$state/search_curl")" "ms"

say "12. docker run in a terminal to the list showing the container running (5 runs)"
"$tool" run-to-row "127.0.0.1:$docker_port" vorlune-seed:latest 5 | sed -n 's/^RESULT //p' |
    while read -r k v u; do result "$k" "$v" "$u"; done

say "10. resident memory with 1,000 images listed"
t=$(now_ns)
python3 "$root/bench/seed_images.py" "127.0.0.1:$docker_port" 1000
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
listed_env=(env "DOCKER_HOST=tcp://127.0.0.1:$server_port" "PATH=$state/bin:$PATH")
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
report=$(python3 "$root/bench/report.py" "$results" "$state/gbench.json")
echo "$report"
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
