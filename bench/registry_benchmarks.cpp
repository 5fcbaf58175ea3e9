// 13. The image card: fetch_card against the private registry
// (VORLUNE_BENCH_REGISTRY) over one kept connection, for the multi-platform
// image push_card_image.sh pushed there (the index, the amd64 manifest, its
// config: three requests) and for vorlune/layers:v1 (a Docker v2 manifest and
// its config: two); and the decoders alone on those documents in memory.
// scripts/bench.sh sets curl's fetch of the same requests beside them.
#include "registry/card.h"
#include "registry/manifest.h"

#include "../tests/support/registry_getter.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace vorlune;
using namespace vorlune::registry;

// One thread runs every request, as one of the runtime's workers would.
struct Loop {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread{[this] { context.run(); }};
    ~Loop() {
        work.reset();
        thread.join();
    }
};

Loop& loop() {
    static Loop instance;
    return instance;
}

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(loop().context, std::move(task), asio::use_future).get();
}

const char* peer(benchmark::State& state, const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) state.SkipWithError((std::string(variable) + " is not set").c_str());
    return value;
}

// Kind 0: the card's index, tag "multi"; kind 1: vorlune/layers:v1.
void BM_fetch_card(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_REGISTRY");
    const char* card_repository = peer(state, "VORLUNE_BENCH_CARD_REPOSITORY");
    if (!address || !card_repository) return;
    const bool index = state.range(0) == 0;
    const std::string repository = index ? card_repository : "vorlune/layers";
    const std::string tag = index ? "multi" : "v1";
    test::PlainRegistryGetter registry(address);
    std::int64_t size = 0;
    try {
        for (auto _ : state)
            size = run(fetch_card(registry.getter(), repository, tag, {"linux", "amd64"})).download_size;
    } catch (const RegistryError& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["requests_per_card"] = double(registry.calls()) / double(state.iterations());
    state.counters["download_size"] = double(size);
}
BENCHMARK(BM_fetch_card)->ArgName("kind")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The decoding and checking of the same three documents, fetched once.
void BM_card_decode(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_REGISTRY");
    const char* repository = peer(state, "VORLUNE_BENCH_CARD_REPOSITORY");
    if (!address || !repository) return;
    test::PlainRegistryGetter registry(address);
    const Getter get = registry.getter();
    const std::string base = std::string("/v2/") + repository;
    const std::string accept(manifest_accept);
    const Answer top = run(get(base + "/manifests/multi", accept));
    const auto entry = pick_platform(std::get<ImageIndex>(decode_manifest(top)), {"linux", "amd64"});
    if (!entry) {
        state.SkipWithError("no linux/amd64 entry");
        return;
    }
    const Answer image = run(get(base + "/manifests/" + entry->digest, accept));
    const std::string config_digest = std::get<ImageManifest>(decode_manifest(image)).config.digest;
    const Answer config = run(get(base + "/blobs/" + config_digest, ""));
    for (auto _ : state) {
        check_digest(top.body, top.digest, "the index");
        const auto picked = pick_platform(std::get<ImageIndex>(decode_manifest(top)), {"linux", "amd64"});
        check_digest(image.body, picked->digest, "the manifest");
        const auto manifest = decode_manifest(image);
        check_digest(config.body, config_digest, "the config");
        benchmark::DoNotOptimize(decode_image_config(config.body));
        benchmark::DoNotOptimize(manifest);
    }
    state.counters["bytes"] = double(top.body.size() + image.body.size() + config.body.size());
}
BENCHMARK(BM_card_decode)->Unit(benchmark::kMicrosecond);

}  // namespace
