#include "ui/link_opener.h"

#include "shell/runtime.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>

#include <mutex>
#include <string_view>

#ifdef _WIN32
#include "shell/wide_text.h"

#include <windows.h>
#include <shellapi.h>
#else
#include "host/child_process.h"
#endif

namespace vorlune {
namespace {

std::mutex launcher_mutex;
std::function<void(const std::string&)> launcher;

std::string quoted(std::string_view text) {
    constexpr std::size_t limit = 200;
    std::string shown = boost::json::serialize(boost::json::string(text.substr(0, limit)));
    if (text.size() > limit) shown += "...";
    return shown;
}

#ifdef _WIN32
void launch_default_browser(const std::string& target) {
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) report_failure("cannot open link", "ShellExecuteW failed with " + std::to_string(result));
}
#else
// xdg-open directly, the target one argument of its own: no shell sees it.
void launch_default_browser(const std::string& target) {
    try {
        start_detached("xdg-open", {target});
    } catch (const std::exception& e) {
        report_failure("cannot open link", std::string("xdg-open: ") + e.what());
    }
}
#endif

}  // namespace

bool open_link(const std::string& target) {
    auto url = boost::urls::parse_uri(target);
    if (!url) {
        report_failure("cannot open link", quoted(target) + " is not a URL: " + url.error().message());
        return false;
    }
    const auto scheme = url->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
        report_failure("cannot open link", quoted(target) + " is neither http nor https");
        return false;
    }
    if (!url->has_authority() || url->encoded_host().empty()) {
        report_failure("cannot open link", quoted(target) + " names no host");
        return false;
    }
    std::function<void(const std::string&)> launch;
    {
        std::lock_guard lock(launcher_mutex);
        launch = launcher;
    }
    if (launch)
        launch(target);
    else
        launch_default_browser(target);
    return true;
}

void set_link_launcher(std::function<void(const std::string&)> replacement) {
    std::lock_guard lock(launcher_mutex);
    launcher = std::move(replacement);
}

}  // namespace vorlune
