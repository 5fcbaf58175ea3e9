/*
 * Words a registry's refusal or failure for the user. describe_status picks between the login line
 * and the general one, and for the latter asks first_error for the registry's own explanation,
 * which it appends escaped and shortened. A body that is no such JSON adds nothing, so the line is
 * still complete without it.
 */
#include "registry/status.h"

#include "registry/headers.h"
#include "text/escape.h"

#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace vorlune::registry {

namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

constexpr std::size_t shown_length = 200;

// Cut before escaping, so the limit counts the peer's bytes and no escape sequence is split: 200
// bytes stay whole, 201 lose one and gain the ellipsis.
std::string shortened(std::string_view text) {
    if (text.size() <= shown_length) return escape_control(text);
    return escape_control(text.substr(0, shown_length)) + "…";
}

// "CODE: message" of the first of the registry's errors: {"errors":[{"code":…,"message":…}]}.
std::string first_error(std::string_view body) {
    boost::system::error_code error;
    const json::value value = json::parse(body, error);
    if (error || !value.is_object()) return {};
    const auto* errors = value.get_object().if_contains("errors");
    if (!errors || !errors->is_array() || errors->get_array().empty() || !errors->get_array()[0].is_object()) return {};
    const auto& first = errors->get_array()[0].get_object();
    std::string out;
    for (const char* name : {"code", "message"}) {
        const auto* field = first.if_contains(name);
        // A missing or empty field is skipped along with its separator: code "DENIED" alone gives
        // "DENIED", with message "no access" it gives "DENIED: no access".
        if (!field || !field->is_string() || field->get_string().empty()) continue;
        if (!out.empty()) out += ": ";
        out += field->get_string();
    }
    return out;
}

}  // namespace

bool anonymous_refused(const Answer& answer) {
    if (answer.status != 401 && answer.status != 403) return false;
    for (const auto& challenge : parse_challenges(answer.challenge))
        if (challenge.scheme == "basic") return false;
    // Also reached when the answer held no challenge at all.
    return true;
}

std::string describe_status(const Answer& answer, std::string_view host, std::string_view what) {
    const std::string shown = escape_control(host);
    if (answer.status == 401 || answer.status == 403)
        return shown + " wants a login for " + std::string(what) + "; the Store uses none";
    std::string line = shown + " answered " + std::to_string(answer.status);
    const auto reason = http::obsolete_reason(http::int_to_status(answer.status));
    // Beast names a status it does not know "<unknown-status>"; then the number stands alone.
    if (!reason.empty() && reason != "<unknown-status>") line.append(" ").append(reason);
    line += " for " + std::string(what);
    if (const auto error = first_error(answer.body); !error.empty()) line += ": " + shortened(error);
    return line;
}

}  // namespace vorlune::registry
