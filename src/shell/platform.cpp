#include "shell/platform.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>

// From <GLFW/glfw3native.h>, which with X11 exposed wants the XRandR headers too.
extern "C" Window glfwGetX11Window(GLFWwindow* window);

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

// A message to the window over an X connection of its own. glfwPostEmptyEvent
// (GLFW 3.3) sends on the loop's own connection, and the sending thread's Xlib
// may read the event into the queue while the loop waits in select() on the
// socket, which then sleeps through it (a known GLFW 3.3 race, common under
// Xvfb). Here only the loop reads its connection.
std::function<void()> make_event_loop_waker(GLFWwindow* window) {
    struct Connection {
        Display* display = XOpenDisplay(nullptr);
        ~Connection() {
            if (display) XCloseDisplay(display);
        }
    };
    auto connection = std::make_shared<Connection>();
    if (!connection->display) return [] { glfwPostEmptyEvent(); };
    const Window target = glfwGetX11Window(window);
    const Atom kind = XInternAtom(connection->display, "VORLUNE_WAKE", False);
    return [connection, target, kind] {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = kind;
        event.xclient.format = 32;
        XSendEvent(connection->display, target, False, NoEventMask, &event);
        XFlush(connection->display);
    };
}

}  // namespace vorlune
