// Vorlune: start the runtime and its Ctrl-C thread, then run the window.
#include "messages/output.h"
#include "messages/runtime.h"
#include "shell/platform.h"
#include "shell/window.h"
#include "ui/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

using namespace vorlune;

// Returns 101 when the runtime or its thread cannot be made and 1 when the window fails; a normal
// close and Ctrl-C both end the process with 0.
int main() {
    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        write_stderr_line(std::string("Unable to create Runtime: ") + e.what());
        return 101;
    }

    std::optional<std::string> error;
    {
        // Registered while `runtime` still holds the runtime, before it is moved into the thread
        // below.
        RuntimeRegistration registration(*runtime);
        try {
            // The detached thread owns the runtime from here on. The std::thread constructor
            // throws when no thread can be started, which the outer catch turns into 101.
            std::thread([runtime = std::move(*runtime)]() mutable {
                try {
                    // get() blocks this thread until the interrupt comes, and rethrows a failure
                    // to listen.
                    boost::asio::co_spawn(runtime.context(), wait_for_interrupt(), boost::asio::use_future).get();
                } catch (const std::exception& e) {
                    write_stderr_line(std::string("Failed to listen for CTRL-C: ") + e.what());
                    return;
                }
                end_process_now(0);
            }).detach();
        } catch (const std::exception& e) {
            write_stderr_line(std::string("Unable to create Runtime: ") + e.what());
            return 101;
        }

        error = run_native("Vorlune", WindowOptions{640.0f, 480.0f},
                           [](const CreationContext& context) { return VorluneApp(context.gui); });
    }
    if (error) {
        write_stderr_line("Error: " + *error);
        return 1;
    }
    // Tasks still running are abandoned, never waited for.
    end_process_now(0);
}
