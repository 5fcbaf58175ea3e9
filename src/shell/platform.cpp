#include "shell/platform.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vorlune {

boost::asio::awaitable<void> wait_for_interrupt() {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT);
    co_await signals.async_wait(boost::asio::use_awaitable);
}

void end_process_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace vorlune
