/*
 * Serves the Store: four query coroutines each await the engine or a registry and send an answer
 * tagged with the caller's query number, holding either the result or a failure text. Exceptions
 * are captured as exception_ptr and worded by failure_of after the handler, so a failed query is
 * answered too. StoreCards is the state the card tasks share, guarded by its mutex. get_and_open
 * answers no query; it chains pull, inspect, checks and run_with_options.
 */
#include "images/store.h"

#include "images/download.h"
#include "images/run_options.h"
#include "registry/listing.h"
#include "messages/output.h"

#include <algorithm>

#include <exception>
#include <utility>

namespace vorlune {

namespace asio = boost::asio;

// The mutex covers just the cache call and the card comes back by value, so no caller holds the
// lock or a reference into the cache across a co_await.
std::optional<registry::ImageCard> StoreCards::find(std::string_view repository, std::string_view reference,
                                                    const registry::Platform& platform) {
    std::lock_guard lock(mutex_);
    return cache_.find(repository, reference, platform, registry::CardCache::Clock::now());
}

void StoreCards::put(std::string_view repository, std::string_view reference, const registry::Platform& platform,
                     registry::ImageCard card) {
    std::lock_guard lock(mutex_);
    cache_.put(repository, reference, platform, std::move(card), registry::CardCache::Clock::now());
}

namespace {

// Rethrowing is the way to reach the text behind an exception_ptr. A null one is not allowed here,
// hence the callers' tests before the call.
std::string failure_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown failure";
    }
}

void send_names(const MessageSender& sender, std::uint64_t query, registry::Listing listing) {
    (void)sender.send(
        Boxed<StoreNamesAnswer>(StoreNamesAnswer{query, std::move(listing.names), listing.truncated, {}}));
}

void send_names_failure(const MessageSender& sender, std::uint64_t query, std::string failure) {
    StoreNamesAnswer answer;
    answer.query = query;
    answer.failure = std::move(failure);
    (void)sender.send(Boxed<StoreNamesAnswer>(std::move(answer)));
}

}  // namespace

asio::awaitable<void> search_store(DockerClient docker, MessageSender sender, std::uint64_t query, std::string text,
                                   std::string index) {
    StoreSearchAnswer answer;
    answer.query = query;
    // Copied, not moved, because the term below still needs it. With index "localhost:5000" and
    // text "web" the engine is asked for "localhost:5000/web", while the answer echoes "web".
    answer.text = text;
    // Named, not a temporary of ?: inside co_await, which GCC 12 destroys twice.
    std::string term = index.empty() ? text : index + "/" + text;
    std::exception_ptr failure;
    try {
        answer.results = co_await docker.search_images(std::move(term));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) answer.failure = "Search failed: " + failure_of(failure);
    (void)sender.send(Boxed<StoreSearchAnswer>(std::move(answer)));
}

asio::awaitable<void> list_store_tags(MessageSender sender, std::uint64_t query, registry::Reference reference,
                                      registry::Settings settings) {
    std::exception_ptr failure;
    try {
        registry::Listing listing =
            co_await registry::list_tags(reference.api_host(), reference.path, std::move(settings));
        send_names(sender, query, std::move(listing));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) send_names_failure(sender, query, "No tags: " + failure_of(failure));
}

asio::awaitable<void> list_store_catalogue(MessageSender sender, std::uint64_t query, std::string domain,
                                           registry::Settings settings) {
    std::exception_ptr failure;
    try {
        registry::Listing listing =
            co_await registry::list_catalog(registry::registry_api_host(domain), std::move(settings));
        send_names(sender, query, std::move(listing));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) send_names_failure(sender, query, "No repositories: " + failure_of(failure));
}

asio::awaitable<void> fetch_store_card(DockerClient docker, MessageSender sender, std::uint64_t query,
                                       registry::Reference reference, std::shared_ptr<StoreCards> cards,
                                       registry::Settings settings) {
    StoreCardAnswer answer;
    answer.query = query;
    std::exception_ptr failure;
    try {
        // Asked before the cache is, since the platform is part of a card's key; a kept card
        // therefore still costs this engine call.
        const EnginePlatform engine = co_await docker.engine_platform();
        const registry::Platform platform =
            registry::normalize_platform(registry::Platform{engine.os, engine.architecture, {}, {}});
        const std::string host = reference.api_host();
        // The host belongs to the key: the same path on two registries names two images.
        const std::string repository = host + "/" + reference.path;
        // A digest names the image whatever tag came with it.
        const std::string at = reference.digest.empty() ? reference.tag : reference.digest;
        answer.card = cards->find(repository, at, platform);
        if (!answer.card) {
            // Captures host and settings by value, so the getter does not depend on this frame's
            // locals while fetch_card runs.
            registry::Getter get = [host, settings](std::string target, std::string accept) {
                return registry::get(host, std::move(target), std::move(accept), settings);
            };
            registry::ImageCard card = co_await registry::fetch_card(std::move(get), reference.path, at, platform);
            // Set before put, so the kept copy carries it as well.
            card.reference = reference.familiar();
            cards->put(repository, at, platform, card);
            answer.card = std::move(card);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) answer.failure = "No card: " + failure_of(failure);
    (void)sender.send(Boxed<StoreCardAnswer>(std::move(answer)));
}

asio::awaitable<void> get_and_open(DockerClient docker, MessageSender sender, std::string image, RunRequest request) {
    // Its outcome is not read here; the inspect that follows decides whether there is an image to
    // run.
    co_await download_image(docker, sender, image);
    std::exception_ptr failure;
    std::optional<ImageInspect> inspected;
    try {
        inspected = co_await docker.inspect_image(image);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        write_stderr_line("Get and open " + image + ": not pulled: " + failure_of(failure));
        co_return;
    }
    // Replaces whatever options the caller passed; the request's engine side, paths, open host and
    // waits stay as they came.
    request.options = default_run_options(image, *inspected);
    // The same test as first_tcp_port makes, but before a container exists: an image with 53/udp
    // alone stops here instead of starting with nothing to open.
    const bool tcp = std::any_of(request.options.ports.begin(), request.options.ports.end(),
                                 [](const PortOption& p) { return p.publish && p.protocol == "tcp"; });
    if (!tcp) {
        write_stderr_line("Get and open " + image + ": the image exposes no TCP port to open");
        co_return;
    }
    // run_with_options expects checked options, so the defaults pass the form's checks too. Only
    // the first problem is written.
    if (const auto problems = check_run_options(request.options, request.engine, request.paths); !problems.empty()) {
        write_stderr_line("Get and open " + image + ": " + problems.front().field + ": " + problems.front().text);
        co_return;
    }
    // Opening happens only if the caller set `request.open_host`; otherwise the container is just
    // started.
    co_await run_with_options(std::move(docker), std::move(sender), std::move(request));
}

}  // namespace vorlune
