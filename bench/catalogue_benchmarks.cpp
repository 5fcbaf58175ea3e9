// 15. The registry client against Debian's docker-registry holding 1,000
// repositories (VORLUNE_BENCH_REGISTRY_CATALOG, plain HTTP on loopback): the
// whole catalogue listed in pages of 100, as the Store lists it, and one page
// alone. Figures only; nothing here is asserted.
#include "registry/http.h"
#include "registry/listing.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace vorlune;

// Runs one task to its end on the calling thread, on an io_context made for this call alone. run()
// returns once the task is done and no work is left, so it has to come before get(), which would
// otherwise wait forever on a context that nothing drives. An exception from the task is rethrown
// by get().
template <class T>
T run_here(asio::awaitable<T> task) {
    asio::io_context context;
    auto result = asio::co_spawn(context, std::move(task), asio::use_future);
    context.run();
    return result.get();
}

// Null means the benchmark is already marked as skipped, so callers return before their loop.
const char* catalogue_registry(benchmark::State& state) {
    const char* value = std::getenv("VORLUNE_BENCH_REGISTRY_CATALOG");
    if (!value) state.SkipWithError("VORLUNE_BENCH_REGISTRY_CATALOG is not set");
    return value;
}

// Called inside the timed loops, so each iteration gets a new token cache and shares none with the
// one before.
registry::Settings bench_settings() {
    registry::Settings settings;
    settings.proxy = {};
    settings.tokens = std::make_shared<registry::TokenCache>();
    return settings;
}

void BM_registry_catalog(benchmark::State& state) {
    const char* host = catalogue_registry(state);
    if (!host) return;
    registry::Listing listing;
    for (auto _ : state) listing = run_here(registry::list_catalog(host, bench_settings()));
    // Taken from the last listing, not summed over the iterations.
    state.counters["names"] = static_cast<double>(listing.names.size());
    state.counters["pages"] = listing.pages;
}
BENCHMARK(BM_registry_catalog)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_registry_catalog_page(benchmark::State& state) {
    const char* host = catalogue_registry(state);
    if (!host) return;
    std::size_t bytes = 0;
    for (auto _ : state) bytes = run_here(registry::get(host, "/v2/_catalog?n=100", "", bench_settings())).body.size();
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_registry_catalog_page)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
