/*
 * Runs one io_context on a set of worker threads and keeps, per thread, the context on which spawn
 * starts tasks. A RuntimeRegistration must be alive on the calling thread first; the workers get
 * none here, so code on them needs spawn_on or a registration of its own.
 */
#include "messages/runtime.h"

#include "messages/output.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace vorlune {
namespace {

thread_local std::shared_ptr<boost::asio::io_context> registered;

}  // namespace

Runtime::Runtime(unsigned workers)
    : context_(std::make_shared<boost::asio::io_context>()),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          context_->get_executor())) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([ctx = context_] { ctx->run(); });
    } catch (...) {
        // The work guard keeps run() from returning, so without stop() these joins would hang. The
        // destructor does not run after a throwing constructor, and destroying a joinable thread
        // terminates the program.
        context_->stop();
        for (auto& t : workers_) t.join();
        throw;
    }
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime::~Runtime() {
    if (!context_) return;
    work_.reset();
    context_->stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

RuntimeRegistration::RuntimeRegistration(Runtime& runtime) : context_(runtime.context_), previous_(registered) {
    registered = context_;
}

// Nested registrations must end in reverse order on the thread that made them, or the wrong
// context is restored.
RuntimeRegistration::~RuntimeRegistration() { registered = previous_; }

boost::asio::any_io_executor current_executor() {
    if (!registered) throw NoRuntimeError();
    return registered->get_executor();
}

void spawn_on(boost::asio::io_context& context, boost::asio::awaitable<void> task) {
    // The strand keeps one task's steps from overlapping even when different workers resume it.
    boost::asio::co_spawn(boost::asio::make_strand(context), std::move(task), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            report_unexpected(e.what());
        } catch (...) {
            report_unexpected("unknown error");
        }
    });
}

void spawn(boost::asio::awaitable<void> task) {
    if (!registered) throw NoRuntimeError();
    spawn_on(*registered, std::move(task));
}

void report_failure(std::string_view prefix, std::string_view what) {
    std::string line(prefix);
    line += ": ";
    line += what;
    write_stderr_line(line);
}

void report_unexpected(std::string_view what) { report_failure("unexpected failure", what); }

boost::asio::awaitable<void> reported(boost::asio::awaitable<void> step, const char* failure) {
    try {
        // Only a std::exception ends here; anything else passes on to the awaiting caller.
        co_await std::move(step);
    } catch (const std::exception& e) {
        report_failure(failure, e.what());
    }
}

}  // namespace vorlune
