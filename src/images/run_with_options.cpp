/*
 * Turns checked run options into a started container and tells the form of each stage.
 * run_with_options hands over to create_and_start, which creates, starts and, if the start fails,
 * discards the container; with an open host set it then awaits wait_and_open, which polls the
 * engine's list and probes the port through http_answers. A DockerError in creating, starting or
 * waiting becomes a failed report and ends the run. fetch_run_defaults stands apart and feeds the
 * form beforehand.
 */
#include "images/run_with_options.h"

#include "daemon/lists.h"
#include "images/run.h"
#include "net/resolve.h"
#include "messages/output.h"
#include "messages/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace vorlune {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

// The send's result is dropped, so a run goes on when nobody receives its reports. `open_target`
// is filled by wait_and_open alone, once the port has answered.
void report(const MessageSender& sender, RunReport::Stage stage, const std::string& image, std::string text,
            std::string open_target = {}) {
    (void)sender.send(Boxed<RunReport>(RunReport{stage, image, std::move(text), std::move(open_target)}));
}

// Written on standard error and the status line, and shown in the form.
void fail(const MessageSender& sender, const std::string& image, const std::string& line) {
    write_stderr_line(line);
    report(sender, RunReport::Stage::failed, image, line);
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// Rounds up, so 1200 ms reads as 2 s and a limit of 500 ms as 1 s, not 0.
long seconds(std::chrono::milliseconds length) {
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(length).count());
}

// A container that ends up in none of these is gone for good.
bool alive(const ContainerSummary& c) {
    return !c.state || *c.state == "running" || *c.state == "restarting" || *c.state == "created";
}

// The pointer leads into `options.ports`, so it holds only while `options` lives unchanged. With
// 53/udp published, 80/tcp unpublished and 443/tcp published it gives 443; null when no port fits.
const PortOption* first_tcp_port(const RunOptions& options) {
    const auto found = std::find_if(options.ports.begin(), options.ports.end(),
                                    [](const PortOption& p) { return p.publish && p.protocol == "tcp"; });
    return found == options.ports.end() ? nullptr : &*found;
}

// The host port a published container port got; 0 while it has none.
int published_port(const ContainerSummary& c, const PortOption& port) {
    // The list has numbers and the form has text, so private port 80 is compared as "80". The
    // first match with a public port wins.
    for (const Port& p : c.ports)
        if (p.type == "tcp" && p.public_port && *p.public_port > 0 && p.private_port &&
            std::to_string(*p.private_port) == port.container_port)
            return static_cast<int>(*p.public_port);
    return 0;
}

// Waits for the first published TCP port to answer; reports the outcome.
asio::awaitable<void> wait_and_open(DockerClient docker, MessageSender sender, const RunRequest& request,
                                    const std::string& name, const std::string& id) {
    // The reference parameters live in create_and_start's frame, which outlasts this coroutine
    // because it awaits it; spawned on its own, this one could read them after their end.
    const std::string& image = request.options.image;
    const PortOption* port = first_tcp_port(request.options);
    if (!port) {
        report(sender, RunReport::Stage::started, image, "Started " + name + "; it publishes no TCP port to open");
        co_return;
    }
    const auto start = steady_clock::now();
    const auto deadline = start + request.open_wait;
    std::string target;
    for (;;) {
        // Listed anew in each round, since the container's state and a free port's number both
        // come from here.
        const std::vector<ContainerSummary> containers = co_await docker.list_containers();
        const auto ours =
            std::find_if(containers.begin(), containers.end(), [&](const ContainerSummary& c) { return c.id == id; });
        if (ours == containers.end() || !alive(*ours)) {
            fail(sender, image, "container " + name + " stopped before its port answered");
            co_return;
        }
        // std::stoi throws on text that is no number, so the options must have passed
        // check_run_options. A free port may still be 0 here; the round then skips the probe.
        const int number = port->any_free ? published_port(*ours, *port) : std::stoi(port->host_port);
        const auto now = steady_clock::now();
        if (number > 0) {
            target = "http://" + *request.open_host + ":" + std::to_string(number) + "/";
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            report(sender, RunReport::Stage::waiting, image,
                   "Waiting for " + target + " to answer (" + std::to_string(seconds(waited)) + " s of " +
                       std::to_string(seconds(request.open_wait)) + " s)");
            // A probe gets the time left but at most 2 s, so a container that dies meanwhile is
            // noticed soon: 10 s left gives 2000 ms, 500 ms left gives 500. Past the deadline the
            // lower bound of 1 ms keeps the limit positive.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (co_await http_answers(
                    *request.open_host, number,
                    std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(2000)))) {
                report(sender, RunReport::Stage::started, image, "Started " + name + "; opened " + target, target);
                co_return;
            }
        }
        // Tested after the probe, so even an `open_wait` of zero gets one round. `target` is still
        // empty when no host port was seen.
        if (steady_clock::now() >= deadline) {
            fail(sender, image,
                 "container " + name + ": " + (target.empty() ? "its port" : target) + " did not answer within " +
                     std::to_string(seconds(request.open_wait)) + " s");
            co_return;
        }
        co_await pause(request.retry_pause);
    }
}

asio::awaitable<void> create_and_start(DockerClient docker, MessageSender sender, RunRequest request) {
    const std::string& image = request.options.image;
    const std::string name = request.options.name.empty() ? random_uuid_v4() : request.options.name;
    ContainerCreateResponse created;
    try {
        created = co_await docker.create_container_from_body(
            name, create_body(request.options, name, request.engine, request.paths));
    } catch (const DockerError& e) {
        fail(sender, image, "failed to create container " + name + ": " + e.what());
        co_return;
    }
    for (const std::string& warning : created.warnings) write_stderr_line("container " + name + ": " + warning);
    // Carried out of the handler because co_await is not allowed inside a catch block, and
    // discarding the container needs one.
    std::string start_failure;
    try {
        co_await docker.start_container(created.id);
    } catch (const DockerError& e) {
        start_failure = "failed to start container " + name + ": " + e.what();
    }
    if (!start_failure.empty()) {
        // If the removal fails as well, both reasons go into one line.
        try {
            co_await docker.discard_container(created.id);
            start_failure += "; the container was removed";
        } catch (const DockerError& removal) {
            start_failure += "; removing it failed too: ";
            start_failure += removal.what();
        }
        fail(sender, image, start_failure);
        co_return;
    }
    (void)co_await refresh_container_list(docker, sender);
    if (!request.open_host) {
        report(sender, RunReport::Stage::started, image, "Started " + name);
        co_return;
    }
    // The container has been started by now, so a failure here is reported without removing it.
    try {
        co_await wait_and_open(docker, sender, request, name, created.id);
    } catch (const DockerError& e) {
        fail(sender, image, "failed to wait for container " + name + ": " + e.what());
    }
}

}  // namespace

asio::awaitable<void> fetch_run_defaults(DockerClient docker, MessageSender sender, std::string image) {
    RunDefaults defaults{image, std::nullopt};
    try {
        defaults.inspected = co_await docker.inspect_image(image);
    } catch (const DockerError& e) {
        report_failure("failed to inspect image " + image, e.what());
    }
    (void)sender.send(Boxed<RunDefaults>(std::move(defaults)));
}

asio::awaitable<void> run_with_options(DockerClient docker, MessageSender sender, RunRequest request) {
    co_await create_and_start(std::move(docker), std::move(sender), std::move(request));
}

asio::awaitable<bool> http_answers(std::string host, int port, std::chrono::milliseconds limit) {
    // One deadline spans lookup and exchange: with a limit of 2000 ms and a lookup of 300, the
    // timer leaves the probe 1700.
    const auto deadline = steady_clock::now() + limit;
    // Built before the brackets go: for "[::1]" and 8080 the Host header says "[::1]:8080", while
    // the lookup below gets "::1".
    const std::string header_host = host + ":" + std::to_string(port);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Asio's own lookup ignores the timer's cancellation: a name server that
    // never answers would hold the probe, and every later lookup, past the limit.
    const Resolved resolved = co_await resolve_host(host, std::to_string(port), limit);
    if (resolved.error) co_return false;
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    asio::steady_timer timer(executor, deadline);
    // Never throws: a failure that ended the probe would leave the race to the timer.
    auto probe = [&]() -> asio::awaitable<bool> {
        try {
            co_await asio::async_connect(socket, resolved.endpoints, asio::use_awaitable);
            const std::string request = "GET / HTTP/1.0\r\nHost: " + header_host + "\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
            // One byte is enough, so an error status such as 404 counts as an answer too.
            char byte[1];
            co_return co_await socket.async_read_some(asio::buffer(byte), asio::use_awaitable) > 0;
        } catch (const boost::system::system_error&) {
            // Refused, reset, or closed before a byte came (a port proxy with no service behind it).
            co_return false;
        }
    };
    // The first to finish cancels the other; index 0 is the probe, so a timeout yields false.
    // `probe` is a named local because its coroutine reads the captures from the lambda object,
    // which must outlive it.
    const auto outcome = co_await (probe() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace vorlune
