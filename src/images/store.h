// The Store's queries: search through the engine, a repository's tags, a
// registry's repositories and an image's card, each answered by one message.
#pragma once

#include "docker/client.h"
#include "images/run_with_options.h"
#include "registry/card.h"
#include "registry/http.h"
#include "registry/reference.h"
#include "messages/message.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vorlune {

// Cards kept for every card task of the program.
class StoreCards {
public:
    std::optional<registry::ImageCard> find(std::string_view repository, std::string_view reference,
                                            const registry::Platform& platform);
    void put(std::string_view repository, std::string_view reference, const registry::Platform& platform,
             registry::ImageCard card);

private:
    std::mutex mutex_;
    registry::CardCache cache_;
};

// Searches `index` ("HOST[:PORT]"; empty: the engine's own) for `text`.
boost::asio::awaitable<void> search_store(DockerClient docker, MessageSender sender, std::uint64_t query,
                                          std::string text, std::string index = {});
boost::asio::awaitable<void> list_store_tags(MessageSender sender, std::uint64_t query, registry::Reference reference,
                                             registry::Settings settings);
boost::asio::awaitable<void> list_store_catalogue(MessageSender sender, std::uint64_t query, std::string domain,
                                                  registry::Settings settings);
// The card for the engine's platform, from `cards` when kept.
boost::asio::awaitable<void> fetch_store_card(DockerClient docker, MessageSender sender, std::uint64_t query,
                                              registry::Reference reference, std::shared_ptr<StoreCards> cards,
                                              registry::Settings settings);

// "Get and open": pulls `image` with the Store's bars, then runs it with the
// form's defaults (each exposed port on 127.0.0.1 under its own number) and
// opens its first TCP port once it answers, as "Start and open" does.
// `request.options` is filled here; failures go to standard error and the
// status line.
boost::asio::awaitable<void> get_and_open(DockerClient docker, MessageSender sender, std::string image,
                                          RunRequest request);

}  // namespace vorlune
