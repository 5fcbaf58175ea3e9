// In-process benchmarks: message intake, list decoding, frames of the
// Installed page, pull record handling, and the client against the private
// dockerd (VORLUNE_BENCH_DOCKER) and the loopback server (VORLUNE_BENCH_SERVER).
// Figures only; nothing here is asserted.
#include "fixtures.h"
#include "docker/exchange.h"
#include "docker/encoding.h"
#include "docker/image_list_body.h"
#include "docker/image_list_decoder.h"
#include "daemon/lists.h"
#include "images/download.h"
#include "ui/app.h"
#include "messages/runtime.h"
#include "ui/widgets.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <type_traits>

using namespace vorlune;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Runtime& runtime() {
    static Runtime instance;
    return instance;
}

template <class T>
T run_task(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(runtime().context()), std::move(task), asio::use_future).get();
}

const char* peer(benchmark::State& state, const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) state.SkipWithError((std::string(variable) + " is not set").c_str());
    return value;
}

const std::vector<ImageSummary>& listed_images(std::size_t count) {
    static std::map<std::size_t, std::vector<ImageSummary>> cache;
    auto& images = cache[count];
    if (images.size() != count) images = decode_image_list(bench::image_list_body(count));
    return images;
}

// 3. Intake: one frame of VorluneApp::update with 10,000 messages waiting in
// the interface channel. Kind 0 is the same frame with none (the reference).
enum IntakeKind { intake_none, intake_download, intake_extract, intake_image_list, intake_mixed };

void BM_intake(benchmark::State& state) {
    constexpr int messages = 10000;
    const auto kind = static_cast<IntakeKind>(state.range(0));
    ui::HeadlessContext ui;
    auto gui = std::make_shared<RepaintSignal>();
    VorluneApp app(gui, {});
    app.docker.emplace("127.0.0.1:1");
    const auto& small_list = listed_images(20);
    auto make = [&](int i) -> Message {
        const IntakeKind k = kind == intake_mixed ? static_cast<IntakeKind>(1 + i % 3) : kind;
        if (k == intake_download) return DownloadProgress{{i, messages * 2}};
        if (k == intake_extract) return ExtractProgress{{i, messages * 2}};
        return ImageList{small_list};
    };
    const int count = kind == intake_none ? 0 : messages;
    for (auto _ : state) {
        // The forwarder moves each message and then counts a repaint request.
        const auto target = gui->requests() + count;
        for (int i = 0; i < count; ++i) (void)app.sender.send(make(i));
        while (gui->requests() < target) std::this_thread::yield();
        const auto start = Clock::now();
        ui.frame([&] { app.update(); });
        state.SetIterationTime(seconds_since(start));
    }
    state.counters["messages"] = count;
}
BENCHMARK(BM_intake)
    ->ArgName("kind")
    ->Arg(intake_none)
    ->Arg(intake_download)
    ->Arg(intake_extract)
    ->Arg(intake_image_list)
    ->Arg(intake_mixed)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// 5. Decoding the body of 10,000 records.
void BM_decode_image_list(benchmark::State& state) {
    const std::string body = bench::image_list_body(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(decode_image_list(body));
    state.counters["body_bytes"] = body.size();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_decode_image_list)->Arg(bench::list_count)->Unit(benchmark::kMillisecond);

// 5. The same body through ImageListDecoder, fed in 64 KiB pieces as a
// read buffer would hand them over.
void BM_decode_image_list_incremental(benchmark::State& state) {
    const std::string body = bench::image_list_body(state.range(0));
    constexpr std::size_t piece = 64 * 1024;
    for (auto _ : state) {
        ImageListDecoder decoder;
        for (std::size_t at = 0; at < body.size(); at += piece) decoder.feed(std::string_view(body).substr(at, piece));
        benchmark::DoNotOptimize(decoder.finish());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_decode_image_list_incremental)->Arg(bench::list_count)->Unit(benchmark::kMillisecond);

// 5. The same body fetched and decoded by the app's client (list_images).
void BM_client_list_images(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_SERVER");
    if (!address) return;
    DockerClient client(address);
    for (auto _ : state) benchmark::DoNotOptimize(run_task(client.list_images()));
}
BENCHMARK(BM_client_list_images)->UseRealTime()->Unit(benchmark::kMillisecond);

// 5. The client's fetch alone: the same request through the client's own
// pool, exchange and parser as list_images, into a body that only counts
// the bytes, as curl -o /dev/null does.
struct CountedBody {
    struct value_type {
        std::size_t bytes = 0;
        std::string text() const { return {}; }  // no failure text kept
    };
    struct reader {
        template <bool is_request, class Fields>
        reader(http::header<is_request, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            ec = {};
            const std::size_t n = beast::buffer_bytes(buffers);
            body_.bytes += n;
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }
        value_type& body_;
    };
};

void BM_client_fetch_list(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_SERVER");
    if (!address) return;
    auto pool = std::make_shared<detail::DockerPool>(parse_docker_host(address), DockerLimits{});
    const detail::Request request = detail::make_request(
        *pool, http::verb::get,
        "/images/json" + detail::query({{"all", "true"}, {"filters", "{}"}, {"digests", "false"}}));
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = run_task(detail::perform<CountedBody>(pool, request, {pool->limits.list_body})).body.bytes;
    state.counters["body_bytes"] = bytes;
}
BENCHMARK(BM_client_fetch_list)->UseRealTime()->Unit(benchmark::kMillisecond);

// 5. The wiring proposed for the client: one kept connection and read buffer,
// the list answer read through response_parser<ImageListBody>, so the body is
// decoded as it arrives. Plain Beast, not DockerClient. Beside it, the same
// exchange reading into a string and decoding after, as the client does today.
template <class Body>
asio::awaitable<std::size_t> fetch_and_decode(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    http::request<http::empty_body> request{http::verb::get, "/v1.40/images/json?all=true&filters=%7B%7D&digests=false",
                                            11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    co_await http::async_write(stream, request, asio::use_awaitable);
    http::response_parser<Body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    if constexpr (std::is_same_v<Body, ImageListBody>)
        co_return parser.get().body().records().size();
    else
        co_return decode_image_list(parser.get().body()).size();
}

template <class Body>
void BM_fetch_into(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_SERVER");
    if (!address) return;
    const std::string text = address;
    const auto colon = text.rfind(':');
    beast::tcp_stream stream(asio::make_strand(runtime().context()));
    stream.socket().connect({asio::ip::make_address(text.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))});
    stream.socket().set_option(asio::ip::tcp::no_delay(true));
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    for (auto _ : state) {
        const std::size_t records =
            asio::co_spawn(stream.get_executor(), fetch_and_decode<Body>(stream, buffer), asio::use_future).get();
        if (records != bench::list_count) state.SkipWithError("the answer did not hold the whole list");
    }
}
BENCHMARK(BM_fetch_into<ImageListBody>)->Name("BM_fetch_into_decoder")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fetch_into<http::string_body>)->Name("BM_fetch_into_string")->UseRealTime()->Unit(benchmark::kMillisecond);

// 6. The whole list task: request, decode, message received on the other side.
void BM_get_image_list_task(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_SERVER");
    if (!address) return;
    DockerClient client(address);
    auto [sender, receiver] = unbounded_channel<Message>();
    for (auto _ : state) {
        spawn_on(runtime().context(), get_image_list(client, sender));
        auto message = receiver.recv();
        if (!message || !std::holds_alternative<ImageList>(*message)) {
            state.SkipWithError("the list task sent no image list");
            return;
        }
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_get_image_list_task)->UseRealTime()->Unit(benchmark::kMillisecond);

// 7. A frame of the Installed page with N images; N = 0 is the empty page.
void BM_installed_frame(benchmark::State& state) {
    ui::HeadlessContext ui;
    VorluneApp app(std::make_shared<RepaintSignal>(), {});
    app.docker.emplace("127.0.0.1:1");
    app.page = Page::Installed;
    app.apply(ImageList{listed_images(state.range(0))});
    for (auto _ : state) ui.frame([&] { app.update(); });
}
BENCHMARK(BM_installed_frame)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 8. What download_image does per record: apply, the two sums, two sends.
void BM_pull_record_handling(benchmark::State& state) {
    const auto records = bench::pull_records(bench::pull_layers, bench::pull_records_per_layer);
    for (auto _ : state) {
        auto [sender, receiver] = unbounded_channel<Message>();
        PullProgress progress;
        for (const auto& record : records) {
            if (!progress.apply(record)) continue;
            (void)sender.send(DownloadProgress{progress.download()});
            (void)sender.send(ExtractProgress{progress.extract()});
        }
        state.PauseTiming();
        { auto drop = std::move(receiver); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records.size());
}
BENCHMARK(BM_pull_record_handling)->Unit(benchmark::kMillisecond);

// 8. The stream's lines decoded and handled in memory, batched as
// download_image hands them over: the task's work per record without the
// socket.
void BM_pull_line_handling(benchmark::State& state) {
    const auto lines = bench::pull_lines(bench::pull_layers, bench::pull_records_per_layer);
    for (auto _ : state) {
        auto [sender, receiver] = unbounded_channel<Message>();
        PullProgress progress;
        std::vector<Message> batch;
        std::size_t n = 0;
        CreateImageInfo record;
        for (const auto& line : lines) {
            decode_create_image_line(line, record);
            if (!progress.apply(record)) continue;
            batch.emplace_back(DownloadProgress{progress.download()});
            batch.emplace_back(ExtractProgress{progress.extract()});
            if (++n % 400 == 0) (void)sender.send_all(batch);  // about one 64 KiB read
        }
        (void)sender.send_all(batch);
        state.PauseTiming();
        { auto drop = std::move(receiver); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
}
BENCHMARK(BM_pull_line_handling)->Unit(benchmark::kMillisecond);

// 8. The same records as NDJSON from the loopback server, read through
// create_image and PullStream::next only.
asio::awaitable<std::size_t> drain(PullStream stream) {
    std::size_t n = 0;
    while (co_await stream.next()) ++n;
    co_return n;
}

void BM_pull_stream_parse(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_SERVER");
    if (!address) return;
    DockerClient client(address);
    std::size_t records = 0;
    for (auto _ : state) records += run_task(drain(client.create_image(pull_options("bench/stream:v1"))));
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_pull_stream_parse)->UseRealTime()->Unit(benchmark::kMillisecond);

// 8. Both together: download_image on the same stream. Drain 0: the
// messages pile up in the channel and are dropped after (200,000 of them,
// 6.4 MB, faulted in again each time). Drain 1: a thread takes them one by
// one as they come, as the window's forwarder does.
void BM_download_image_stream(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_SERVER");
    if (!address) return;
    const bool drained = state.range(0) == 1;
    DockerClient client(address);
    for (auto _ : state) {
        auto [sender, receiver] = unbounded_channel<Message>();
        std::thread forwarder;
        if (drained)
            forwarder = std::thread([&receiver] {
                while (receiver.recv()) {
                }
            });
        run_task(download_image(client, std::move(sender), "bench/stream:v1"));
        if (drained) forwarder.join();
        state.PauseTiming();
        { auto drop = std::move(receiver); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * bench::pull_layers * bench::pull_records_per_layer);
}
BENCHMARK(BM_download_image_stream)->ArgName("drain")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 4. Pings through one client from N concurrent tasks against the private dockerd.
asio::awaitable<void> ping_until(DockerClient client, std::atomic<long>& left) {
    while (left.fetch_sub(1, std::memory_order_relaxed) > 0) co_await client.ping();
}

void BM_ping(benchmark::State& state) {
    const char* address = peer(state, "VORLUNE_BENCH_DOCKER");
    if (!address) return;
    const int tasks = static_cast<int>(state.range(0));
    constexpr long pings_per_iteration = 2000;
    DockerClient client(address);
    for (auto _ : state) {
        std::atomic<long> left = pings_per_iteration;
        std::vector<std::future<void>> done;
        for (int t = 0; t < tasks; ++t)
            done.push_back(
                asio::co_spawn(asio::make_strand(runtime().context()), ping_until(client, left), asio::use_future));
        for (auto& d : done) d.get();
    }
    state.SetItemsProcessed(state.iterations() * pings_per_iteration);
    state.counters["connections"] = client.idle_connections();
}
BENCHMARK(BM_ping)->ArgName("tasks")->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// 4. Pings from one task over each transport, each against a private dockerd
// of the same build: tcp, its unix socket, a TLS daemon with a client
// certificate, and ssh to an sshd whose sessions dial the tcp daemon.
void BM_ping_over(benchmark::State& state) {
    std::map<std::string, std::string> environment;
    auto from = [&](const char* variable) -> const char* { return peer(state, variable); };
    const char* host = nullptr;
    switch (state.range(0)) {
        case 0:
            if ((host = from("VORLUNE_BENCH_DOCKER"))) environment["DOCKER_HOST"] = std::string("tcp://") + host;
            break;
        case 1:
            if ((host = from("VORLUNE_BENCH_DOCKER_UNIX"))) environment["DOCKER_HOST"] = host;
            break;
        case 2:
            if ((host = from("VORLUNE_BENCH_DOCKER_TLS"))) {
                const char* certs = from("VORLUNE_BENCH_DOCKER_TLS_CERTS");
                if (!certs) return;
                environment = {{"DOCKER_HOST", host}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", certs}};
            }
            break;
        default:
            if ((host = from("VORLUNE_BENCH_DOCKER_SSH"))) environment["DOCKER_HOST"] = host;
    }
    if (!host) return;
    DockerClient client(docker_endpoint([&](const char* name) -> std::optional<std::string> {
        auto at = environment.find(name);
        if (at == environment.end()) return std::nullopt;
        return at->second;
    }));
    constexpr long pings_per_iteration = 2000;
    for (auto _ : state) {
        std::atomic<long> left = pings_per_iteration;
        run_task(ping_until(client, left));
    }
    state.SetItemsProcessed(state.iterations() * pings_per_iteration);
}
BENCHMARK(BM_ping_over)->ArgName("transport")->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
