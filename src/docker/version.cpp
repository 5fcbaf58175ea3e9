#include "docker/version.h"

#include "docker/exchange.h"

#include <boost/json.hpp>

#include <charconv>

namespace vorlune::detail {

int compare_api_versions(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        auto part = [](std::string_view& text) {
            unsigned long value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            text.remove_prefix(static_cast<std::size_t>(end - text.data()));
            if (!text.empty() && text.front() == '.') text.remove_prefix(1);
            return value;
        };
        unsigned long x = part(a), y = part(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool version_refused(unsigned status, std::string_view text) {
    return status == 400 && text.find("client version ") != std::string_view::npos &&
           (text.find(" is too old") != std::string_view::npos || text.find(" is too new") != std::string_view::npos);
}

std::string choose_api_version(std::string_view spoken, std::string_view minimum, std::string_view maximum,
                               std::string_view refusal, std::string_view address) {
    std::string chosen;
    if (!minimum.empty() && compare_api_versions(minimum, spoken) > 0)
        chosen = minimum;
    else if (!maximum.empty() && compare_api_versions(maximum, spoken) < 0)
        chosen = maximum;
    else
        throw DockerError(std::string(refusal));
    if (compare_api_versions(chosen, oldest_api_version) < 0 || compare_api_versions(chosen, newest_api_version) > 0)
        throw DockerError("the Docker daemon at " + std::string(address) + " speaks API versions " +
                          (minimum.empty() ? std::string("?") : std::string(minimum)) + " to " +
                          (maximum.empty() ? std::string("?") : std::string(maximum)) + "; this program speaks " +
                          std::string(oldest_api_version) + " to " + std::string(newest_api_version) + " (" +
                          std::string(refusal) + ")");
    return chosen;
}

boost::asio::awaitable<void> negotiate(std::shared_ptr<DockerPool> pool, std::string spoken, std::string refusal,
                                       std::string header_maximum) {
    if (pool->api_version() != spoken) co_return;  // another request switched meanwhile
    std::string minimum;
    std::string maximum = header_maximum;
    // Unversioned, so the daemon answers whatever it speaks.
    Answer answer =
        co_await exchange(pool, make_request(*pool, http::verb::get, "/version"), {pool->limits.small_body});
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(answer.body, ec);
    if (!ec && value.is_object()) {
        const auto& record = value.get_object();
        if (const auto* min = record.if_contains("MinAPIVersion"); min && min->is_string()) minimum = min->get_string();
        if (const auto* max = record.if_contains("ApiVersion"); max && max->is_string() && maximum.empty())
            maximum = max->get_string();
    }
    pool->switch_api_version(spoken, choose_api_version(spoken, minimum, maximum, refusal, pool->address));
}

}  // namespace vorlune::detail
