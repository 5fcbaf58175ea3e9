#include "daemon/events.h"

#include "daemon/backoff.h"
#include "daemon/keep_alive.h"
#include "daemon/lists.h"
#include "messages/output.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vorlune {
namespace {

namespace asio = boost::asio;

// What the events of the current burst changed; touched only on the task's strand.
struct Burst {
    bool containers = false;
    bool images = false;
    bool refreshing = false;
    bool interface_gone = false;
    // Cancelled once the interface is gone, so that a subscription waiting
    // for its next event ends without one.
    std::optional<asio::steady_timer> gone;

    void interface_left() {
        interface_gone = true;
        if (gone) gone->cancel();
    }
};

void note(Burst& burst, std::string_view line) {
    boost::system::error_code ec;
    boost::json::value record = boost::json::parse(line, ec);
    if (ec || !record.is_object()) return;
    const boost::json::object& fields = record.as_object();
    const boost::json::value* type = fields.if_contains("Type");
    if (!type || !type->is_string()) return;
    if (type->as_string() == "container") {
        // A commit is a container's event, but what it changes is the image list.
        const boost::json::value* action = fields.if_contains("Action");
        if (action && action->is_string() && action->as_string() == "commit")
            burst.images = true;
        else
            burst.containers = true;
    }
    if (type->as_string() == "image") burst.images = true;
}

asio::awaitable<void> refresh_after_bursts(std::shared_ptr<Burst> burst, DockerClient docker, MessageSender sender,
                                           std::chrono::milliseconds coalesce) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while ((burst->containers || burst->images) && !burst->interface_gone) {
        timer.expires_after(coalesce);
        co_await timer.async_wait(asio::use_awaitable);
        if (std::exchange(burst->containers, false) && !co_await refresh_container_list(docker, sender))
            burst->interface_left();
        if (std::exchange(burst->images, false) && !burst->interface_gone &&
            !co_await refresh_image_list(docker, sender))
            burst->interface_left();
    }
    burst->refreshing = false;
}

// Starts the refresh of what the burst marked, unless one is under way: it
// also takes what is marked while it fetches.
asio::awaitable<void> refresh_soon(const std::shared_ptr<Burst>& burst, const DockerClient& docker,
                                   const MessageSender& sender, std::chrono::milliseconds coalesce) {
    if (burst->refreshing || !(burst->containers || burst->images)) co_return;
    burst->refreshing = true;
    asio::co_spawn(co_await asio::this_coro::executor, refresh_after_bursts(burst, docker, sender, coalesce),
                   asio::detached);
}

// Why the subscription ended; empty once the interface is gone.
using Ending = std::optional<std::string>;

// Marks the burst for each line of the open stream until it ends.
asio::awaitable<Ending> read_events(LineStream& lines, std::shared_ptr<Burst> burst, DockerClient docker,
                                    MessageSender sender, std::chrono::milliseconds coalesce) {
    try {
        while (auto line = co_await lines.next()) {
            if (burst->interface_gone) co_return std::nullopt;
            note(*burst, *line);
            co_await refresh_soon(burst, docker, sender, coalesce);
        }
        co_return "the Docker daemon at " + docker.address() + " ended the event stream";
    } catch (const std::exception& e) {
        co_return e.what();
    } catch (...) {
        co_return "unexpected failure";
    }
}

asio::awaitable<Ending> ping_while_subscribed(DockerClient docker, EventSettings settings) {
    co_return co_await keep_alive(std::move(docker), settings.ping_every, settings.ping_deadline);
}

asio::awaitable<Ending> until_interface_gone(std::shared_ptr<Burst> burst) {
    if (!burst->interface_gone) co_await burst->gone->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
}

asio::awaitable<void> subscribe(DockerClient docker, MessageSender sender, EventSettings settings) {
    using namespace asio::experimental::awaitable_operators;
    auto burst = std::make_shared<Burst>();
    burst->gone.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    asio::steady_timer pause_timer(co_await asio::this_coro::executor);
    Backoff backoff(settings.first_pause, settings.longest_pause, settings.steady);
    bool resumed = false;
    while (!burst->interface_gone) {
        Ending failure;
        try {
            LineStream lines = docker.events();
            co_await lines.open();
            backoff.opened();
            // What changed while nobody listened.
            if (resumed) burst->containers = burst->images = true;
            co_await refresh_soon(burst, docker, sender, settings.coalesce);
            // The first to end closes the others: a failed ping closes the
            // stream, and so does the interface going away.
            auto ended = co_await (read_events(lines, burst, docker, sender, settings.coalesce) ||
                                   ping_while_subscribed(docker, settings) || until_interface_gone(burst));
            failure = std::visit([](Ending& why) { return std::move(why); }, ended);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unexpected failure";
        }
        if (!failure || burst->interface_gone) co_return;
        backoff.ended();
        if (backoff.says(*failure)) write_status_line("event subscription failed: " + *failure);
        resumed = true;
        pause_timer.expires_after(backoff.next_pause());
        co_await pause_timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<void> follow_events(DockerClient docker, MessageSender sender, EventSettings settings) {
    // Its parts share the burst: they run on a strand of their own whatever the caller's executor.
    co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                            subscribe(std::move(docker), std::move(sender), settings), asio::use_awaitable);
}

}  // namespace vorlune
