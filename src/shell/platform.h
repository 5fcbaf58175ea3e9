// Process-level things that differ between operating systems. Each concern
// has one function here; the rest of the program is shared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

struct GLFWwindow;

namespace vorlune {

// Completes when the console interrupt (Ctrl-C) arrives. Throws
// boost::system::system_error when the watch cannot be set up.
boost::asio::awaitable<void> wait_for_interrupt();

// Ends the whole process at once with `status`: no destructors, no waiting.
[[noreturn]] void end_process_now(int status);

// Wakes `window`'s event loop from any thread, one call at a time; valid while
// the window lives. What the returned function holds goes with it.
std::function<void()> make_event_loop_waker(GLFWwindow* window);

}  // namespace vorlune
