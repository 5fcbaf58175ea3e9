// The one multi-threaded runtime on which every background task runs, and
// the per-thread registration through which code starts tasks on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace vorlune {

class Runtime {
public:
    // One worker per logical processor when `workers` is 0. Throws when a
    // worker thread cannot be started.
    explicit Runtime(unsigned workers = 0);
    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) = delete;
    ~Runtime();

    boost::asio::io_context& context() { return *context_; }
    std::size_t worker_count() const { return workers_.size(); }

private:
    friend class RuntimeRegistration;
    std::shared_ptr<boost::asio::io_context> context_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

// Makes `runtime` the calling thread's current runtime until destroyed. Holds
// a shared handle, so it stays valid after the Runtime object has been moved.
class RuntimeRegistration {
public:
    explicit RuntimeRegistration(Runtime& runtime);
    ~RuntimeRegistration();
    RuntimeRegistration(const RuntimeRegistration&) = delete;
    RuntimeRegistration& operator=(const RuntimeRegistration&) = delete;

private:
    std::shared_ptr<boost::asio::io_context> context_;
    std::shared_ptr<boost::asio::io_context> previous_;
};

// Thrown when a task is started on a thread with no registered runtime.
struct NoRuntimeError : std::logic_error {
    NoRuntimeError() : std::logic_error("no runtime is registered on this thread") {}
};

// The executor of the calling thread's registered runtime; throws
// NoRuntimeError when there is none.
boost::asio::any_io_executor current_executor();

// Starts a detached task on the registered runtime, on a strand of its own.
// An exception that escapes the task is reported on standard error as an
// unexpected failure; nothing else notices it.
void spawn(boost::asio::awaitable<void> task);

// Same, on an explicit runtime (for code that has no registration).
void spawn_on(boost::asio::io_context& context, boost::asio::awaitable<void> task);

// Writes "<prefix>: <what>" as one flushed line on standard error.
void report_failure(std::string_view prefix, std::string_view what);
void report_unexpected(std::string_view what);
// Awaits `step`; a failure is reported under `failure` and goes no further.
boost::asio::awaitable<void> reported(boost::asio::awaitable<void> step, const char* failure);

}  // namespace vorlune
