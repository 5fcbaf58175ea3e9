// One log view's stream: the container's output, read by a task and handed
// to the interface in batches, followed while the container runs.
#pragma once

#include "docker/client.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorlune {

// Shared by a view and its task: closing it ends the task and closes its
// stream, also one waiting on a quiet container. Thread-safe.
class LogControl {
public:
    void close();
    bool closed() const;
    // The task's stream to close; called at once when closed already.
    void watch(std::function<void()> closer);

    // Lines handed to the interface and not yet taken in by the view: the
    // task sends no more while these reach its bound (the window may draw
    // seldom while the container writes fast).
    std::atomic<std::size_t> in_flight = 0;
    // The view took `lines` in.
    void taken(std::size_t lines) {
        std::size_t now = in_flight.load();
        while (!in_flight.compare_exchange_weak(now, now - std::min(now, lines))) {
        }
    }

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::function<void()> closer_;
};

struct LogSettings {
    unsigned tail = 1000;  // lines of the first answer
    // At most one hand-over this often, unless a batch holds `batch_lines`.
    std::chrono::milliseconds batch_interval{50};
    std::size_t batch_lines = 8192;
    // While this many lines are in flight no more are sent; of those that
    // wait, the oldest past this many are dropped and counted in the next batch.
    std::size_t in_flight_lines = 100'000;
    // The pause before resuming a follow that dropped, doubling up to the
    // longest, and back to the first once a stream has stood `steady`.
    std::chrono::milliseconds first_pause{250};
    std::chrono::milliseconds longest_pause{8'000};
    std::chrono::milliseconds steady{30'000};
    // While a follow stands, a ping this often, each within the deadline: one
    // that fails closes the stream, which then resumes.
    std::chrono::milliseconds ping_every{30'000};
    std::chrono::milliseconds ping_deadline{10'000};
};

// Reads the container's log (followed while it runs) and sends LogBatch
// messages for `view`. A follow that drops resumes from the last line's
// time, without the lines at that time already sent. A failure goes to
// standard error and the status line, once per distinct text. Ends when
// `control` is closed, the interface is gone, the container is gone, or a
// stopped container's log has been read.
boost::asio::awaitable<void> follow_logs(DockerClient docker, MessageSender sender, std::string container,
                                         std::uint64_t view, std::shared_ptr<LogControl> control,
                                         LogSettings settings = {});

// Which lines of a resumed answer are new: those after the last time held,
// and at that time those past the ones held already (`since` is inclusive).
class LogResume {
public:
    // Notes a line as sent; false when it was sent before and is to be dropped.
    bool take(const LogLine& line);
    // A new answer starts: the lines at the last time come again.
    void resume();
    // The `since` of the resumed request; empty before any timed line.
    std::string since() const;

private:
    std::optional<LogTime> last_;
    std::size_t at_last_ = 0;  // lines held at that time
    std::size_t to_skip_ = 0;  // of those, still to come again in this answer
    bool resumed_ = false;
};

}  // namespace vorlune
