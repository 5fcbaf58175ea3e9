#include "containers/logs.h"

#include "daemon/backoff.h"
#include "daemon/keep_alive.h"
#include "messages/output.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace vorlune {

namespace asio = boost::asio;

void LogControl::close() {
    std::function<void()> closer;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closer = std::move(closer_);
    }
    if (closer) closer();
}

bool LogControl::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void LogControl::watch(std::function<void()> closer) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closer_ = std::move(closer);
            return;
        }
    }
    closer();
}

bool LogResume::take(const LogLine& line) {
    const std::optional<LogTime> time = parse_log_time(line.timestamp);
    if (!time) return true;
    if (resumed_ && last_) {
        if (*time < *last_) return false;
        if (*time == *last_ && to_skip_ > 0) {
            --to_skip_;
            return false;
        }
    }
    // The first new line of a resumed answer: nothing at the old time can come again.
    to_skip_ = 0;
    if (last_ && *time == *last_) {
        ++at_last_;
    } else {
        last_ = time;
        at_last_ = 1;
    }
    return true;
}

void LogResume::resume() {
    resumed_ = true;
    to_skip_ = at_last_;
}

std::string LogResume::since() const { return last_ ? since_value(*last_) : std::string(); }

namespace {

// The lines read but not yet handed over; touched only on the task's strand.
struct Pending {
    Pending(std::uint64_t view, MessageSender sender, std::shared_ptr<LogControl> control, std::size_t cap)
        : view(view), sender(std::move(sender)), control(std::move(control)), cap(cap) {}

    std::uint64_t view;
    MessageSender sender;
    std::shared_ptr<LogControl> control;
    std::size_t cap;
    std::vector<LogLine> lines;
    std::uint64_t skipped = 0;
    std::chrono::steady_clock::time_point last_sent{};
    bool flush_scheduled = false;
    bool interface_gone = false;

    // Sends what is pending, unless the view has `cap` lines in flight
    // still: then keeps the newest `cap` of them for later and returns
    // false. A change of state is sent whatever is in flight.
    bool send(std::string state = {}, bool ended = false) {
        if (interface_gone) return true;
        if (lines.size() > cap) {
            const std::size_t dropped = lines.size() - cap;
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(dropped));
            skipped += dropped;
        }
        if (state.empty() && control->in_flight.load() >= cap) return false;
        control->in_flight += lines.size();
        LogBatch batch{view, std::move(lines), std::move(state), ended, std::exchange(skipped, 0)};
        lines.clear();
        last_sent = std::chrono::steady_clock::now();
        if (sender.send(Boxed<LogBatch>(std::move(batch)))) interface_gone = true;
        return true;
    }
};

// Sends the pending lines a while after the last hand-over, and again
// while the view is behind.
asio::awaitable<void> flush_later(std::shared_ptr<Pending> pending, std::chrono::milliseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(pending->last_sent + interval);
    for (;;) {
        co_await timer.async_wait(asio::use_awaitable);
        if (pending->lines.empty() || pending->send()) break;
        timer.expires_after(interval);
    }
    pending->flush_scheduled = false;
}

// Pings the daemon while a follow stands; a failed ping closes the stream,
// for an engine that hangs or vanished without closing it.
asio::awaitable<void> watch_follow(DockerClient docker, LogSettings settings, std::shared_ptr<LogControl> control,
                                   std::shared_ptr<Pending> pending, std::shared_ptr<bool> standing,
                                   std::shared_ptr<std::string> failure, std::function<void()> close) {
    auto stands = [=] { return *standing && !control->closed() && !pending->interface_gone; };
    std::string why = co_await keep_alive(std::move(docker), settings.ping_every, settings.ping_deadline, stands);
    if (why.empty() || !stands()) co_return;
    *failure = std::move(why);
    close();
}

// Apart from follow_logs: with the watch's frame made inside it, GCC 12 warns
// of a mismatched delete there.
[[gnu::noinline]] void start_watch(const asio::any_io_executor& executor, DockerClient docker, LogSettings settings,
                                   std::shared_ptr<LogControl> control, std::shared_ptr<Pending> pending,
                                   std::shared_ptr<bool> standing, std::shared_ptr<std::string> failure,
                                   std::function<void()> close) {
    asio::co_spawn(executor,
                   watch_follow(std::move(docker), settings, std::move(control), std::move(pending),
                                std::move(standing), std::move(failure), std::move(close)),
                   asio::detached);
}

}  // namespace

asio::awaitable<void> follow_logs(DockerClient docker, MessageSender sender, std::string container, std::uint64_t view,
                                  std::shared_ptr<LogControl> control, LogSettings settings) {
    auto pending = std::make_shared<Pending>(view, std::move(sender), control, settings.in_flight_lines);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause_timer(executor);
    Backoff backoff(settings.first_pause, settings.longest_pause, settings.steady);
    LogResume resume;
    // The view was told of a failure since the last stream opened.
    bool resuming = false;
    bool first = true;
    std::vector<LogLine> decoded;
    std::shared_ptr<std::string> ping_failure;
    std::shared_ptr<bool> standing;
    while (!control->closed() && !pending->interface_gone) {
        std::string failure;
        // The round's ping stands while the round does.
        ping_failure = std::make_shared<std::string>();
        standing = std::make_shared<bool>(true);
        try {
            // The container's TTY and whether it runs decide how the answer reads.
            const ContainerInspect inspect = co_await docker.inspect_container(container);
            // One its restart policy starts again is followed too.
            const bool running = inspect.running || inspect.status == "restarting";
            ContainerLogOptions options{.follow = running};
            if (!first) resume.resume();
            options.since = resume.since();
            if (options.since.empty()) options.tail = settings.tail;
            LogStream stream = docker.container_logs(container, options);
            control->watch(stream.closer());
            co_await stream.open();
            backoff.opened();
            if (first || resuming) pending->send(running ? "following" : "reading");
            first = false;
            resuming = false;
            if (running)
                start_watch(executor, docker, settings, control, pending, standing, ping_failure, stream.closer());
            LogFrameDecoder decoder(stream.multiplexed().value_or(!inspect.tty), true);
            bool more = true;
            while (more) {
                const std::string_view bytes = co_await stream.next();
                decoded.clear();
                if (bytes.empty()) {
                    decoder.finish(decoded);
                    more = false;
                } else {
                    decoder.feed(bytes, decoded);
                }
                for (LogLine& line : decoded)
                    if (resume.take(line)) pending->lines.push_back(std::move(line));
                if (pending->lines.size() >= settings.batch_lines) pending->send();
                // Also what a view that is behind leaves waiting.
                if (!pending->lines.empty() && !pending->flush_scheduled) {
                    pending->flush_scheduled = true;
                    asio::co_spawn(executor, flush_later(pending, settings.batch_interval), asio::detached);
                }
                if (pending->interface_gone) co_return;
            }
            if (!running) {
                pending->send("ended: the container is not running", true);
                co_return;
            }
            // The follow ended: the container stopped, or its daemon did.
            // The next round asks which, and reads what came meanwhile.
        } catch (const DockerError& e) {
            if (control->closed()) co_return;
            failure = e.what();
        }
        *standing = false;
        if (control->closed()) co_return;
        // The stream closed under a failed ping: that is why it ended.
        if (!ping_failure->empty()) failure = *ping_failure;
        if (failure.starts_with("No such container")) {
            write_stderr_line("failed to read the logs of " + container + ": " + failure);
            pending->send("ended: " + failure, true);
            co_return;
        }
        backoff.ended();
        const auto pause = backoff.next_pause();
        if (!failure.empty()) {
            if (backoff.says(failure)) write_stderr_line("failed to read the logs of " + container + ": " + failure);
            pending->send("resuming in " + std::to_string(pause.count()) + " ms: " + failure);
            resuming = true;
        }
        pause_timer.expires_after(pause);
        co_await pause_timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace vorlune
