// Runs a task to completion from a test's thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <string>

namespace vorlune::test {

template <class T>
T run_sync(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(context), std::move(task), boost::asio::use_future).get();
}

// The test daemon's "host:port", from the test environment.
inline std::string test_docker_address() {
    const char* address = std::getenv("VORLUNE_TEST_DOCKER");
    return address ? address : "127.0.0.1:23750";
}

}  // namespace vorlune::test
