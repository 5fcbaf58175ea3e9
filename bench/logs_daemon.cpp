// The log view against a real daemon, by hand (figures only):
//   vorlune_bench_logs read ADDRESS CONTAINER     every line of its log through
//                                                 the client and the decoder: lines/s
//   vorlune_bench_logs follow ADDRESS CONTAINER   the Instances page's view following
//                                                 it in a headless window, frames at
//                                                 60 Hz, until it ends: peak RSS
//   vorlune_bench_logs quiet ADDRESS CONTAINER    the view open on a quiet container for
//                                                 10 s, drawing only when a message comes,
//                                                 as the window does: CPU time used
#include "docker/log_frames.h"
#include "ui/app.h"
#include "messages/runtime.h"
#include "ui/widgets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

using namespace vorlune;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls, so the figure covers the
// whole process up to this call.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns {lines, bytes}. The bytes are counted as the chunks arrive, before decoding, so frame
// headers count too when the stream is multiplexed.
asio::awaitable<std::pair<std::size_t, std::size_t>> read_all(DockerClient docker, std::string container) {
    const ContainerInspect inspect = co_await docker.inspect_container(container);
    LogStream stream = docker.container_logs(container, {.follow = false});
    co_await stream.open();
    // What the opened stream says of its framing wins; the container's TTY flag decides only when
    // it says nothing, a TTY's log being raw.
    LogFrameDecoder decoder(stream.multiplexed().value_or(!inspect.tty), true);
    std::vector<LogLine> lines;
    std::size_t count = 0, bytes = 0;
    for (;;) {
        const std::string_view chunk = co_await stream.next();
        lines.clear();
        // An empty chunk is the end of the stream. The decoder may still hand over lines then, so
        // finish() is counted before leaving.
        if (chunk.empty()) {
            decoder.finish(lines);
            count += lines.size();
            break;
        }
        bytes += chunk.size();
        decoder.feed(chunk, lines);
        count += lines.size();
    }
    co_return std::pair{count, bytes};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s read|follow ADDRESS CONTAINER\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    Runtime runtime;
    RuntimeRegistration registration(runtime);
    DockerClient docker(argv[2]);
    const auto start = Clock::now();
    if (mode == "read") {
        auto [lines, bytes] =
            asio::co_spawn(asio::make_strand(runtime.context()), read_all(docker, argv[3]), asio::use_future).get();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("read: %zu lines, %.1f MB in %.2f s: %.0f lines/s, %.0f MB/s; peak RSS %ld KiB\n", lines,
                    bytes / 1e6, seconds, lines / seconds, bytes / 1e6 / seconds, peak_rss_kib());
        return 0;
    }
    ui::HeadlessContext ui;
    // The window's wait for events: a frame only when a message asks for one.
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    // The flag is set under the mutex so that a signal arriving between the waiter's check and its
    // sleep is not lost. Signals that come before the next wait merge into one frame.
    auto repaint = std::make_shared<RepaintSignal>([&] {
        std::lock_guard lock(mutex);
        wake = true;
        woken.notify_one();
    });
    // True when a repaint was asked for, false when `until` passed first. The exchange clears the
    // flag, so the next call waits for a new signal.
    auto wait_for_repaint = [&](std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex);
        woken.wait_until(lock, until, [&] { return wake; });
        return std::exchange(wake, false);
    };
    VorluneApp app(repaint, {});
    app.docker = docker;
    app.page = Page::Instances;
    app.logs.open(app.context(), argv[3], argv[3]);
    if (mode == "quiet") {
        ui.frame([&] { app.update(); });
        // The first batch (the log so far), then nothing.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ui.frame([&] { app.update(); });
        rusage before{}, after{};
        // Taken after the two frames above, so that start-up stays out of the difference.
        // RUSAGE_SELF adds up all threads of the process, so the runtime's work counts beside the
        // drawing.
        getrusage(RUSAGE_SELF, &before);
        std::uint64_t frames = 0;
        const auto until = Clock::now() + std::chrono::seconds(10);
        // With no message, one wait sleeps the full 10 s and `frames` stays 0. A signal left over
        // from the set-up makes the first wait return at once.
        while (Clock::now() < until)
            if (wait_for_repaint(until)) {
                ui.frame([&] { app.update(); });
                ++frames;
            }
        getrusage(RUSAGE_SELF, &after);
        auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        std::printf("quiet: 10 s with the view open (%s, %zu lines): %.1f ms user, %.1f ms system, %llu frames\n",
                    app.logs.views.front().state.c_str(), app.logs.views.front().lines.size(),
                    ms(after.ru_utime) - ms(before.ru_utime), ms(after.ru_stime) - ms(before.ru_stime),
                    static_cast<unsigned long long>(frames));
        return 0;
    }
    std::uint64_t frames = 0;
    double slowest = 0;
    // follow_logs marks a batch as ended only once the container is found not running or gone;
    // after a broken connection it resumes, and this loop goes on drawing.
    while (!app.logs.views.front().ended) {
        const auto frame_start = Clock::now();
        ui.frame([&] { app.update(); });
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - frame_start).count());
        ++frames;
        // The pause comes on top of the frame's own time: a 4 ms frame makes a 20 ms cycle, 50
        // frames a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const LogView& view = app.logs.views.front();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The total adds lines the view let go and lines that never reached it to those held: 100,000
    // held, 50,000 dropped and 2,000 skipped print as 152,000.
    std::printf(
        "follow: %llu lines (%zu held, %llu dropped, %llu dropped in flight, %.1f MB held) in %.1f s, %llu frames, "
        "slowest %.1f ms; peak RSS "
        "%ld KiB\n",
        static_cast<unsigned long long>(view.dropped + view.skipped + view.lines.size()), view.lines.size(),
        static_cast<unsigned long long>(view.dropped), static_cast<unsigned long long>(view.skipped), view.bytes / 1e6,
        seconds, static_cast<unsigned long long>(frames), slowest * 1e3, peak_rss_kib());
    return 0;
}
