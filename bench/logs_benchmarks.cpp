// The log view's costs in process: lines decoded per second from a large
// multiplexed (or raw) answer in memory, and a frame with 100,000 lines.
#include "docker/log_frames.h"
#include "ui/app.h"
#include "messages/runtime.h"
#include "ui/widgets.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace vorlune;

namespace {

// 64 MiB of lines as the daemon sends them: a timestamp, text of about 80
// bytes, every fourth line on standard error; one frame a line when multiplexed.
const std::string& log_answer(bool multiplexed) {
    static std::string answers[2];
    std::string& bytes = answers[multiplexed];
    if (!bytes.empty()) return bytes;
    const std::string text = " GET /index.html HTTP/1.1 200 612 \"-\" \"curl/7.88.1\" request served in 0.21 ms ";
    for (std::size_t i = 0; bytes.size() < (std::size_t(64) << 20); ++i) {
        const std::string line =
            "2024-05-01T10:20:30." + std::to_string(100000000 + i % 900000000) + "Z" + text + std::to_string(i) + "\n";
        if (multiplexed) {
            const auto n = static_cast<std::uint32_t>(line.size());
            const char header[8] = {static_cast<char>(i % 4 == 3 ? 2 : 1),
                                    0,
                                    0,
                                    0,
                                    static_cast<char>(n >> 24),
                                    static_cast<char>(n >> 16),
                                    static_cast<char>(n >> 8),
                                    static_cast<char>(n)};
            bytes.append(header, 8);
        }
        bytes += line;
    }
    return bytes;
}

// Arg: multiplexed (1) or a TTY's raw stream (0); fed 64 KiB at a time, as read.
void BM_log_decode(benchmark::State& state) {
    const bool multiplexed = state.range(0) != 0;
    const std::string& bytes = log_answer(multiplexed);
    std::size_t lines_total = 0;
    std::vector<LogLine> lines;
    for (auto _ : state) {
        LogFrameDecoder decoder(multiplexed, true);
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            lines.clear();
            decoder.feed(std::string_view(bytes).substr(at, 65536), lines);
            lines_total += lines.size();
        }
        lines.clear();
        decoder.finish(lines);
        lines_total += lines.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(lines_total));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_log_decode)->ArgName("multiplexed")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A frame of the Instances page with a log view holding N lines, at its end;
// arg 1: the filter matches every tenth line.
void BM_log_view_frame(benchmark::State& state) {
    Runtime runtime(1);
    RuntimeRegistration registration(runtime);
    ui::HeadlessContext ui;
    VorluneApp app(std::make_shared<RepaintSignal>(), {});
    app.docker.emplace("127.0.0.1:1");
    app.logs.task_settings.first_pause = std::chrono::hours(1);
    app.page = Page::Instances;
    app.logs.open(app.context(), "bench", "bench");
    std::vector<LogLine> lines;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        lines.push_back({i % 4 == 3, "2024-05-01T10:20:30.123456789Z",
                         "GET /index.html HTTP/1.1 200 612 request " + std::to_string(i) + (i % 10 ? "" : " tenth")});
    app.apply(Boxed<LogBatch>(LogBatch{app.logs.views.front().id, std::move(lines), "following", false}));
    if (state.range(1)) app.logs.views.front().filter = "tenth";
    for (auto _ : state) ui.frame([&] { app.update(); });
}
BENCHMARK(BM_log_view_frame)
    ->ArgNames({"lines", "filtered"})
    ->Args({0, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
