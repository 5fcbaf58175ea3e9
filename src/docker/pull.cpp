/*
 * Starts an image pull with a POST to /images/create and turns each line of the answer into a
 * CreateImageInfo. create_image wraps the answer's LineStream in a PullStream, whose next() awaits
 * a line while take_ready() takes one without suspending.
 */
#include "docker/client.h"

#include "docker/exchange.h"
#include "docker/encoding.h"

namespace vorlune {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The program gives no registry credentials; the daemon still wants the header.
const std::string& anonymous_registry_auth() {
    // Encoded once, on the first call; initialisation of a local static is thread-safe, so the
    // reference can be shared.
    static const std::string value =
        detail::base64(R"({"username":null,"password":null,"auth":null,"email":null,)"
                       R"("serveraddress":null,"identitytoken":null,"registrytoken":null})");
    return value;
}

}  // namespace

PullStream::PullStream(LineStream lines) : lines_(std::move(lines)) {}

asio::awaitable<std::optional<CreateImageInfo>> PullStream::next() {
    std::optional<std::string_view> line = co_await lines_.next();
    // No line means the stream has ended, passed on as an empty optional.
    if (!line) co_return std::nullopt;
    co_return decode_create_image_line(*line);
}

bool PullStream::take_ready(CreateImageInfo& record) {
    std::optional<std::string_view> line = lines_.take_ready();
    // Without a line to take, the caller's record is left untouched. Otherwise the line is decoded
    // straight into it.
    if (!line) return false;
    decode_create_image_line(*line, record);
    return true;
}

PullStream DockerClient::create_image(CreateImageOptions options) const {
    std::string target = "/images/create" + detail::query({{"fromImage", options.from_image},
                                                           {"fromSrc", options.from_src},
                                                           {"repo", options.repo},
                                                           {"tag", options.tag},
                                                           {"platform", options.platform}});
    detail::Request request = detail::make_request(*pool_, http::verb::post, std::move(target));
    request.set("X-Registry-Auth", anonymous_registry_auth());
    return PullStream(detail::line_stream(pool_, std::move(request), LineMode::records));
}

}  // namespace vorlune
