/*
 * Moves the client to another Docker API version after the daemon has refused the one it spoke.
 * version_refused recognises such a refusal; negotiate collects the daemon's range and has
 * choose_api_version pick the end of it that lies nearest to the refused version. Versions stay
 * texts throughout. Those from the daemon pass checked_api_version before they are compared,
 * because compare_api_versions answers a malformed one with std::invalid_argument, not
 * DockerError.
 */
#include "docker/version.h"

#include "docker/exchange.h"
#include "text/escape.h"

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace vorlune::detail {

namespace {

bool digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares digit strings of any length without converting them.
int compare_numbers(std::string_view a, std::string_view b) {
    // The last digit stays, so "000" becomes "0" and not the empty text. Without leading zeros the
    // longer number is the larger, so "9" is below "10" by size alone, and at equal size the
    // character order is the numeric order.
    auto strip = [](std::string_view& text) {
        while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    };
    strip(a);
    strip(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

bool valid_api_version(std::string_view text) {
    // Splits at the first dot, so a second one falls into the minor part and fails the digit test:
    // "1.40.1" leaves "40.1". "1." and ".40" fail on their empty half.
    const auto dot = text.find('.');
    return dot != std::string_view::npos && digits(text.substr(0, dot)) && digits(text.substr(dot + 1));
}

std::string checked_api_version(std::string_view text, std::string_view source, std::string_view address) {
    if (!valid_api_version(text))
        throw DockerError("the Docker daemon at " + std::string(address) + " gives " + std::string(source) + " \"" +
                          escape_control(text) + "\", which is not an API version (digits, a dot, digits)");
    return std::string(text);
}

int compare_api_versions(std::string_view a, std::string_view b) {
    if (!valid_api_version(a) || !valid_api_version(b))
        throw std::invalid_argument("not an API version: \"" + escape_control(a) + "\" or \"" + escape_control(b) +
                                    "\"");
    const auto a_dot = a.find('.'), b_dot = b.find('.');
    if (int major = compare_numbers(a.substr(0, a_dot), b.substr(0, b_dot))) return major;
    return compare_numbers(a.substr(a_dot + 1), b.substr(b_dot + 1));
}

bool version_refused(unsigned status, std::string_view text) {
    return status == 400 && text.find("client version ") != std::string_view::npos &&
           (text.find(" is too old") != std::string_view::npos || text.find(" is too new") != std::string_view::npos);
}

std::string choose_api_version(std::string_view spoken, std::string_view minimum, std::string_view maximum,
                               std::string_view refusal, std::string_view address) {
    std::string chosen;
    // With "1.40" spoken, a minimum of "1.44" gives "1.44" and a maximum of "1.38" gives "1.38".
    // An empty bound is unknown and is skipped. When neither bound excludes the spoken version,
    // the refusal itself becomes the error, since there is nothing to switch to.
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
    std::string maximum;
    if (!header_maximum.empty()) maximum = checked_api_version(header_maximum, "the API-Version header", pool->address);
    // Unversioned, so the daemon answers whatever it speaks.
    Answer answer =
        co_await exchange(pool, make_request(*pool, http::verb::get, "/version"), {pool->limits.small_body});
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(answer.body, ec);
    // A body that is not a JSON object is no error here: the header's maximum may be enough to
    // choose by.
    if (!ec && value.is_object()) {
        const auto& record = value.get_object();
        if (const auto* min = record.if_contains("MinAPIVersion"); min && min->is_string())
            minimum = checked_api_version(min->get_string(), "MinAPIVersion", pool->address);
        // The header's maximum wins; ApiVersion is still validated, but used only when the header
        // gave none.
        if (const auto* max = record.if_contains("ApiVersion"); max && max->is_string()) {
            std::string api_version = checked_api_version(max->get_string(), "ApiVersion", pool->address);
            if (maximum.empty()) maximum = std::move(api_version);
        }
    }
    pool->switch_api_version(spoken, choose_api_version(spoken, minimum, maximum, refusal, pool->address));
}

}  // namespace vorlune::detail
