/*
 * Decides which user the desktop's browser runs as, then starts xdg-open detached. start_browser
 * wraps lookups on the running process in a BrowserFacts, and browser_launch turns those into a
 * BrowserLaunch, reaching the system through them alone. start_browser then acts on the outcome:
 * it returns the refusal, adds a warning, or puts setpriv in front of the command. The invoking
 * user's ids come from environment variables, so they are parsed, and the user id matched to an
 * account, before use.
 */
#include "process/open_link.h"

#include "process/child_process.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace vorlune {
namespace {

// Written as a JSON string, so control characters in the value are escaped in the message. The cut
// at 200 bytes comes before escaping, so the result can be longer.
std::string quoted_text(std::string_view text) {
    constexpr std::size_t limit = 200;
    std::string shown = boost::json::serialize(boost::json::string(text.substr(0, limit)));
    if (text.size() > limit) shown += "...";
    return shown;
}

// A user or group id written in decimal, nothing else.
std::optional<unsigned> parse_id(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check turns away a tail, as in "1000x", and 4294967296 fails as out of range.
    // 4294967295 is -1 as an id, which the set-id calls read as "leave unchanged", so it cannot
    // stand for a user or group.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == static_cast<unsigned>(-1))
        return std::nullopt;
    return value;
}

BrowserFacts this_process() {
    BrowserFacts facts;
    facts.euid = ::geteuid();
    facts.variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    facts.account = [](unsigned uid) -> std::optional<Account> {
        passwd entry{};
        passwd* found = nullptr;
        // pw_name and pw_dir point into this buffer, so they are copied into the Account before it
        // goes. A failed lookup and a missing entry both come back as no account.
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
        return Account{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir};
    };
    facts.is_socket = [](const std::string& path) {
        // lstat does not follow a symbolic link, so a link to a socket does not count.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    };
    return facts;
}

}  // namespace

// xdg-open directly, the target one argument of its own: no shell sees it.
// As root it runs under setpriv, which takes the user's ids and groups
// before it starts xdg-open.
BrowserStart start_browser(const std::string& target) {
    BrowserStart start;
    const BrowserLaunch launch = browser_launch(this_process());
    if (launch.as == BrowserLaunch::As::Refused) {
        start.failure = launch.refusal;
        return start;
    }
    if (launch.as == BrowserLaunch::As::RootWarned) {
        static std::once_flag warned;
        std::call_once(warned, [&] {
            start.warning = "opening links as root: the program was started neither through sudo nor through pkexec";
        });
    }
    std::string program = "xdg-open";
    std::vector<std::string> args{target};
    // Nothing of the program's terminal: a browser running as another user
    // could otherwise push input into it (TIOCSTI).
    DetachedOptions options;
    options.quiet = true;
    if (launch.as == BrowserLaunch::As::InvokingUser) {
        program = "setpriv";
        // The "--" ends setpriv's own options; what follows is the command it runs. --init-groups
        // loads the user's supplementary groups in place of root's.
        args = {"--reuid=" + std::to_string(launch.uid),
                "--regid=" + std::to_string(launch.gid),
                "--init-groups",
                "--",
                "xdg-open",
                target};
        options.environment = launch.environment;
    }
    try {
        // An exception means the child was not started. How it ends later is not reported, since
        // on_exit is left unset.
        start_detached(program, args, std::move(options));
    } catch (const std::exception& e) {
        start.failure = program + ": " + e.what();
    }
    return start;
}

BrowserLaunch browser_launch(const BrowserFacts& facts) {
    BrowserLaunch launch;
    if (facts.euid != 0) return launch;

    const auto sudo_uid = facts.variable("SUDO_UID");
    const auto pkexec_uid = facts.variable("PKEXEC_UID");
    // SUDO_UID wins when both are set, and invoker_name follows the same choice for the messages.
    const auto invoker = sudo_uid ? sudo_uid : pkexec_uid;
    const char* invoker_name = sudo_uid ? "SUDO_UID" : "PKEXEC_UID";
    if (!invoker) {
        launch.as = BrowserLaunch::As::RootWarned;
        return launch;
    }
    // Set ahead of the checks, so that a return with a refusal text needs nothing more; the other
    // outcomes below overwrite it.
    launch.as = BrowserLaunch::As::Refused;
    const auto uid = parse_id(*invoker);
    if (!uid) {
        launch.refusal = std::string(invoker_name) + " " + quoted_text(*invoker) + " is not a user id";
        return launch;
    }
    // The invoker is root too, so there is no other user to hand the browser to.
    if (*uid == 0) {
        launch.as = BrowserLaunch::As::RootWarned;
        return launch;
    }
    const auto account = facts.account(*uid);
    if (!account) {
        launch.refusal = "user id " + std::to_string(*uid) + " has no account";
        return launch;
    }
    // The account's primary group holds unless sudo names one. A SUDO_GID that does not parse
    // empties gid and leads to a refusal, not back to the account's group. An empty gid therefore
    // means the variable was set, which the dereference in the message relies on.
    std::optional<unsigned> gid = account->gid;
    if (sudo_uid)
        if (const auto sudo_gid = facts.variable("SUDO_GID")) gid = parse_id(*sudo_gid);
    if (!gid) {
        launch.refusal = "SUDO_GID " + quoted_text(*facts.variable("SUDO_GID")) + " is not a group id";
        return launch;
    }

    launch.as = BrowserLaunch::As::InvokingUser;
    launch.uid = *uid;
    launch.gid = *gid;
    const std::string runtime = "/run/user/" + std::to_string(*uid);
    auto& env = launch.environment;
    env = {"HOME=" + account->home, "USER=" + account->name, "LOGNAME=" + account->name, "XDG_RUNTIME_DIR=" + runtime};
    // An unset variable is left out, not passed on as an empty one.
    for (const char* kept : {"DISPLAY", "WAYLAND_DISPLAY", "PATH"})
        if (const auto value = facts.variable(kept)) env.push_back(std::string(kept) + "=" + *value);
    // For user id 1000 this looks for /run/user/1000/bus and names it as the session bus if it is
    // a socket.
    if (facts.is_socket(runtime + "/bus")) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    return launch;
}

}  // namespace vorlune
