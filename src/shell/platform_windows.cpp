/*
 * Turns a console interrupt into something a coroutine can await, ends the process and wakes the
 * window loop, through Win32 and GLFW calls.
 */
#include "shell/platform.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/system/system_error.hpp>

#include <windows.h>

#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstdlib>

namespace vorlune {
namespace {

HANDLE interrupted = nullptr;

// Runs on a thread the system makes for it.
BOOL WINAPI on_console_control(DWORD type) {
    // FALSE hands other events, such as the console closing, to the next handler.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(interrupted);
    return TRUE;
}

[[noreturn]] void throw_last_error(const char* what) {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(GetLastError()), boost::system::system_category()), what);
}

}  // namespace

boost::asio::awaitable<void> wait_for_interrupt() {
    // Manual reset: an interrupt that lands before the wait below begins stays signalled and still
    // completes it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) throw_last_error("CreateEventW");
    boost::asio::windows::object_handle watch(co_await boost::asio::this_coro::executor, event);
    // Set before the handler is installed, because the handler may run on another thread at once.
    interrupted = event;
    if (!SetConsoleCtrlHandler(on_console_control, TRUE)) throw_last_error("SetConsoleCtrlHandler");
    co_await watch.async_wait(boost::asio::use_awaitable);
}

void end_process_now(int status) {
    // _Exit leaves stdio buffers unwritten, so they are flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}

// GLFW posts a window message, which any thread may do.
std::function<void()> make_event_loop_waker(GLFWwindow*) {
    return [] { glfwPostEmptyEvent(); };
}

}  // namespace vorlune
