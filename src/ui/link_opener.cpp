/*
 * Decides whether a link may be opened and passes accepted ones to a launcher. The target must
 * parse as a URI, use http or https and name a host; a failed check is reported and ends the call.
 * Tests can swap the launcher, which is kept behind a mutex.
 */
#include "ui/link_opener.h"

#include "messages/output.h"
#include "messages/runtime.h"
#include "process/open_link.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>

#include <mutex>
#include <string_view>

namespace vorlune {
namespace {

std::mutex launcher_mutex;
std::function<void(const std::string&)> launcher;

// JSON quoting escapes quotes and control characters, so the target stays on one line in the
// message. Past 200 bytes it is cut and "..." follows the closing quote.
std::string quoted_text(std::string_view text) {
    constexpr std::size_t limit = 200;
    std::string shown = boost::json::serialize(boost::json::string(text.substr(0, limit)));
    if (text.size() > limit) shown += "...";
    return shown;
}

void launch_default_browser(const std::string& target) {
    const BrowserStart start = start_browser(target);
    if (!start.warning.empty()) write_stderr_line(start.warning);
    if (!start.failure.empty()) report_failure("cannot open link", start.failure);
}

}  // namespace

bool open_link(const std::string& target) {
    auto url = boost::urls::parse_uri(target);
    if (!url) {
        report_failure("cannot open link", quoted_text(target) + " is not a URL: " + url.error().message());
        return false;
    }
    const auto scheme = url->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        report_failure("cannot open link", quoted_text(target) + " is neither http nor https");
        return false;
    }
    // Catches forms such as "http:page", which parses as a URI but has no authority.
    if (!url->has_authority() || url->encoded_host().empty()) {
        report_failure("cannot open link", quoted_text(target) + " names no host");
        return false;
    }
    std::function<void(const std::string&)> launch;
    {
        // Copied under the lock and called after it is released, so a launcher may itself call
        // set_link_launcher without a deadlock.
        std::lock_guard lock(launcher_mutex);
        launch = launcher;
    }
    if (launch)
        launch(target);
    else
        launch_default_browser(target);
    // Means handed on, not opened: a browser that fails to start is reported separately.
    return true;
}

void set_link_launcher(std::function<void(const std::string&)> replacement) {
    std::lock_guard lock(launcher_mutex);
    launcher = std::move(replacement);
}

}  // namespace vorlune
