#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The tests start and
# stop their own Docker daemon, registry, TLS server and X display.
#
#   test.sh           everything: the Windows build and its Wine tests, the Linux
#                     build and its tests, the sanitizer builds, the fuzz targets,
#                     and the bench run short (scripts/bench.sh --short)
#   test.sh --quick   the Linux build (warnings fail it) and its tests but those
#                     that run under Wine, make the release bundles or need a
#                     first build of the trixie root
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_BUILD_DIR:-$root/build}
quick=0
case "${1:-}" in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
# Each stage's time, and the processor time of what it ran (on N processors a
# build takes about that divided by N), for a run that takes too long.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
# `times` in this shell, into $cpu: in a subshell it would count only the
# subshell's children.
cpu_now() {
    times >"$times_file"
    cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } print int(s) }' \
        "$times_file")
}
stage() {
    cpu_now
    echo "== $1: $(($(date +%s) - stage_start)) s, processor time $((cpu - stage_cpu)) s"
    stage_start=$(date +%s) stage_cpu=$cpu
}
cpu_now
stage_start=$(date +%s) stage_cpu=$cpu

bash "$root/scripts/install.sh"
stage "install"
# Compiler cache: on a machine that has built this tree before, the five builds
# below (Windows, Linux, two sanitizers, fuzzing) mostly come from the cache.
# Paths are taken relative to the clone, so another clone of the same sources hits.
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi
run_ctest() { ctest --test-dir "$1" --output-on-failure --timeout 900 -j "$(nproc)" "${@:2}"; }
windows_build=${VORLUNE_WINDOWS_BUILD_DIR:-$root/build-windows}

if [ "$quick" = 1 ]; then
    # No benchmarks: no test runs them.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLUNE_WERROR=ON -DVORLUNE_BENCH=OFF \
        -DVORLUNE_WINDOWS_BUILD_DIR="$windows_build"
    cmake --build "$build"
    stage "Linux build"
    excluded="windows|bundle"
    trixie_root=${VORLUNE_TRIXIE_ROOT:-/var/cache/vorlune/trixie-root}
    [ -x "$trixie_root/usr/sbin/dockerd" ] || excluded+="|trixie"
    run_ctest "$build" -LE "$excluded"
    stage "tests (all but the labels $excluded)"
    exit 0
fi

# The Windows build first: the Wine tests are registered only when it exists.
VORLUNE_SKIP_INSTALL=1 bash "$root/scripts/build-windows.sh" "$windows_build"
stage "Windows build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLUNE_WERROR=ON -DVORLUNE_BENCH=ON \
    -DVORLUNE_WINDOWS_BUILD_DIR="$windows_build"
cmake --build "$build"
stage "Linux build"
run_ctest "$build"
stage "tests"

# Sanitizers, after the normal run and on the same peers (the runs follow one
# another). The whole suite but the end-to-end and Wine runs under
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests of the concurrent
# parts under ThreadSanitizer.
# -O1 and line tables only: the coroutine-heavy files take a third less time to
# compile than at -O2 -g, and reports still name every line.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
    -DVORLUNE_BENCH=OFF -DVORLUNE_WERROR=OFF)
asan=$build/asan
cmake -S "$root" -B "$asan" -G Ninja -DVORLUNE_SANITIZE=address,undefined "${sanitizer_flags[@]}"
cmake --build "$asan"
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest "$asan" -LE "e2e|windows"
stage "AddressSanitizer and UndefinedBehaviorSanitizer"

tsan=$build/tsan
tsan_tests=(messages_test messages_output_test shell_test docker_client_fault_test docker_client_daemon_test docker_resolve_test bootstrap_test lists_test
    events_test logs_test)
cmake -S "$root" -B "$tsan" -G Ninja -DVORLUNE_SANITIZE=thread "${sanitizer_flags[@]}"
cmake --build "$tsan" --target "${tsan_tests[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_ctest "$tsan" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
stage "ThreadSanitizer"

# libFuzzer targets, built with clang, each run briefly from the committed seeds.
fuzz=$build/fuzz
cmake -S "$root/tests/fuzz" -B "$fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++
cmake --build "$fuzz"
bash "$root/tests/fuzz/run.sh" "$fuzz" "${VORLUNE_FUZZ_SECONDS:-20}"
stage "fuzzing"

# The bench with every figure measured once, in Release in a folder of its own:
# it fails when a peer, a step or a figure of it broke, never on a speed, and
# leaves bench/RESULTS.md as it was.
VORLUNE_SKIP_INSTALL=1 VORLUNE_BENCH_BUILD_DIR=${VORLUNE_BENCH_BUILD_DIR:-$root/build-bench} \
    bash "$root/scripts/bench.sh" --short
stage "bench, short"
