/*
 * Checks how coroutines get onto the worker threads and what happens to their failures. A
 * registration makes a runtime the current one for as long as it lives, and spawn throws
 * NoRuntimeError without it.
 */
#include "messages/runtime.h"

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vorlune {
namespace {

boost::asio::awaitable<void> note_thread(std::promise<std::thread::id> done) {
    done.set_value(std::this_thread::get_id());
    co_return;
}

boost::asio::awaitable<void> fail() {
    throw std::runtime_error("boom");
    // Never reached, but without it the function would not be a coroutine and would throw at the
    // call.
    co_return;
}

TEST(Runtime, StartingATaskWithoutARegisteredRuntimeIsAnError) {
    EXPECT_THROW(spawn(note_thread({})), NoRuntimeError);
    Runtime runtime(1);
    {
        RuntimeRegistration registration(runtime);
        EXPECT_NO_THROW(current_executor());
    }
    EXPECT_THROW(current_executor(), NoRuntimeError);
}

TEST(Runtime, OneWorkerPerLogicalProcessorByDefault) {
    Runtime runtime;
    EXPECT_EQ(runtime.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, TasksRunOnTheWorkersEvenAfterTheRuntimeWasMoved) {
    Runtime runtime(2);
    RuntimeRegistration registration(runtime);
    // The registration was made from the original object, so it has to follow the workers through
    // the move.
    Runtime moved(std::move(runtime));
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    spawn(note_thread(std::move(ran)));
    ASSERT_EQ(id.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(Runtime, AnEscapedFailureIsReportedOnStandardError) {
    boost::asio::io_context context;
    spawn_on(context, fail());
    // Capture may begin after spawn_on because the task first runs inside context.run().
    testing::internal::CaptureStderr();
    context.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unexpected failure: boom\n");
}

}  // namespace
}  // namespace vorlune
