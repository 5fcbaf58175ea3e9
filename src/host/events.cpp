/*
 * Listens to the Docker daemon's event stream and refreshes the container and image lists after
 * changes. follow_events reads the events, note marks in a shared Burst which list each one
 * touches, and refresh_soon starts a detached refresh_after_bursts that waits briefly and then
 * fetches what is marked. When the stream fails or ends, follow_events pauses and subscribes
 * again. Both coroutines run on the same executor, and the Burst has no lock, so that executor
 * must not run them in parallel.
 */
#include "host/events.h"

#include "host/lists.h"
#include "tasks/output.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace vorlune {
namespace {

namespace asio = boost::asio;

// What the events of the current burst changed; touched only on the task's strand.
struct Burst {
    bool containers = false;
    bool images = false;
    // True from the start of a refresh until its loop ends; keeps a second one from running beside
    // it.
    bool refreshing = false;
    // Set when a list refresh returns false; it stops both the refresh loop and follow_events.
    bool interface_gone = false;
};

void note(Burst& burst, std::string_view line) {
    boost::system::error_code ec;
    boost::json::value record = boost::json::parse(line, ec);
    // A line that is not a JSON object, or has no string "Type", is skipped without ending the
    // subscription.
    if (ec || !record.is_object()) return;
    const boost::json::value* type = record.as_object().if_contains("Type");
    if (!type || !type->is_string()) return;
    if (type->as_string() == "container") burst.containers = true;
    if (type->as_string() == "image") burst.images = true;
}

// Takes its arguments by value because it runs detached and may outlive the call that started it.
asio::awaitable<void> refresh_after_bursts(std::shared_ptr<Burst> burst, DockerClient docker, MessageSender sender,
                                           std::chrono::milliseconds coalesce) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while ((burst->containers || burst->images) && !burst->interface_gone) {
        timer.expires_after(coalesce);
        co_await timer.async_wait(asio::use_awaitable);
        // The mark is cleared before the fetch, so an event that arrives during it sets the mark
        // again and the loop makes another round.
        if (std::exchange(burst->containers, false) && !co_await refresh_container_list(docker, sender))
            burst->interface_gone = true;
        if (std::exchange(burst->images, false) && !burst->interface_gone &&
            !co_await refresh_image_list(docker, sender))
            burst->interface_gone = true;
    }
    // Nothing suspends between the loop's last test and this line, so no mark can slip in unseen
    // between them.
    burst->refreshing = false;
}

// Starts the refresh of what the burst marked, unless one is under way: it
// also takes what is marked while it fetches.
asio::awaitable<void> refresh_soon(const std::shared_ptr<Burst>& burst, const DockerClient& docker,
                                   const MessageSender& sender, std::chrono::milliseconds coalesce) {
    if (burst->refreshing || !(burst->containers || burst->images)) co_return;
    // Set before the spawn, so that the next event already finds a refresh under way.
    burst->refreshing = true;
    asio::co_spawn(co_await asio::this_coro::executor, refresh_after_bursts(burst, docker, sender, coalesce),
                   asio::detached);
}

}  // namespace

asio::awaitable<void> follow_events(DockerClient docker, MessageSender sender, EventSettings settings) {
    auto burst = std::make_shared<Burst>();
    asio::steady_timer pause_timer(co_await asio::this_coro::executor);
    auto pause = settings.first_pause;
    std::string reported;
    bool resumed = false;
    while (!burst->interface_gone) {
        // Kept outside the try block because co_await is not allowed in a catch handler: the text
        // is carried out and the pause happens below.
        std::string failure;
        try {
            LineStream lines = docker.events();
            co_await lines.open();
            // Only a subscription that opened resets the pause and the reported text, so the same
            // failure is written again if it returns after a recovery.
            pause = settings.first_pause;
            reported.clear();
            // What changed while nobody listened.
            if (resumed) burst->containers = burst->images = true;
            co_await refresh_soon(burst, docker, sender, settings.coalesce);
            while (auto line = co_await lines.next()) {
                if (burst->interface_gone) co_return;
                note(*burst, *line);
                co_await refresh_soon(burst, docker, sender, settings.coalesce);
            }
            // An orderly end of the stream is handled like a failure and leads to a new
            // subscription.
            failure = "the Docker daemon at " + docker.address() + " ended the event stream";
        } catch (const DockerError& e) {
            failure = e.what();
        }
        if (failure != reported) {
            write_status_line("event subscription failed: " + failure);
            reported = failure;
        }
        resumed = true;
        pause_timer.expires_after(pause);
        co_await pause_timer.async_wait(asio::use_awaitable);
        // With the default settings the pauses are 500, 1000, 2000, 4000, 8000 and 16000 ms, then
        // 30000 ms, where doubling to 32000 is cut off.
        pause = std::min(pause * 2, settings.longest_pause);
    }
}

}  // namespace vorlune
