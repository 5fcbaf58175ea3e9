// Whose browser opens a link when the program runs as root: the decision as
// a table.
#include "process/open_link.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlune {
namespace {

// The one account the lookup in the test knows; other user ids count as having none.
const Account alice{1000, 1000, "alice", "/home/alice"};

// The inputs are the effective user id, the environment and whether the bus socket exists. The
// rest is the expected launch; its defaults suit rows that do not run as the invoking user, and
// refusal stays empty unless the launch is refused.
struct LaunchCase {
    const char* name;
    unsigned euid;
    std::map<std::string, std::string> environment;
    bool bus_socket;
    BrowserLaunch::As as;
    unsigned uid = 0;
    unsigned gid = 0;
    std::set<std::string> child_environment = {};
    const char* refusal = "";
};

class BrowserLaunchTable : public testing::TestWithParam<LaunchCase> {};

TEST_P(BrowserLaunchTable, DecidesWhoseBrowserAndWhichEnvironment) {
    const LaunchCase& c = GetParam();
    BrowserFacts facts;
    facts.euid = c.euid;
    // An unset variable is nullopt, distinct from one set to an empty string. The table relies on
    // this: an empty SUDO_UID is refused, while a missing one is passed over.
    facts.variable = [&](const char* name) -> std::optional<std::string> {
        auto found = c.environment.find(name);
        if (found == c.environment.end()) return std::nullopt;
        return found->second;
    };
    facts.account = [](unsigned uid) -> std::optional<Account> {
        if (uid == alice.uid) return alice;
        return std::nullopt;
    };
    // Records the paths asked about, so that the test can check which socket was looked for and
    // how often.
    std::vector<std::string> probed;
    facts.is_socket = [&](const std::string& path) {
        probed.push_back(path);
        return c.bus_socket;
    };

    const BrowserLaunch launch = browser_launch(facts);
    EXPECT_EQ(launch.as, c.as);
    EXPECT_EQ(launch.refusal, c.refusal);
    // For the other outcomes the environment must stay empty; the ids and the socket probe are not
    // checked there.
    if (c.as != BrowserLaunch::As::InvokingUser) {
        EXPECT_TRUE(launch.environment.empty());
        return;
    }
    EXPECT_EQ(launch.uid, c.uid);
    EXPECT_EQ(launch.gid, c.gid);
    // Compared as a set because the order of variables does not matter. A set hides duplicates, so
    // the size check on the next line is needed to catch them.
    EXPECT_EQ(std::set<std::string>(launch.environment.begin(), launch.environment.end()), c.child_environment);
    EXPECT_EQ(launch.environment.size(), c.child_environment.size()) << "a variable given twice";
    // The socket is probed exactly once, under the invoking user's id 1000 and not root's 0, even
    // in rows where it does not exist.
    EXPECT_EQ(probed, std::vector<std::string>{"/run/user/1000/bus"});
}

// Root's environment as the program would see it. DISPLAY, WAYLAND_DISPLAY and PATH may pass to
// the browser. HOME and USER must be replaced with the account's, and XAUTHORITY, LD_PRELOAD and
// root's bus address must not get through.
const std::map<std::string, std::string> desktop = {
    {"DISPLAY", ":0"},         {"WAYLAND_DISPLAY", "wayland-0"},
    {"PATH", "/usr/bin:/bin"}, {"HOME", "/root"},
    {"USER", "root"},          {"XAUTHORITY", "/root/.Xauthority"},
    {"LD_PRELOAD", "/x.so"},   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
};

// Entries of more replace those of base with the same key. Both are taken by value, so the shared
// desktop map stays unchanged.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> more) {
    for (auto& [k, v] : more) base[k] = v;
    return base;
}

// The whole environment expected for alice when there is no bus socket: four variables derived
// from her account and three carried over from desktop.
const std::set<std::string> alice_env = {
    "HOME=/home/alice",          "USER=alice",        "LOGNAME=alice", "XDG_RUNTIME_DIR=/run/user/1000", "DISPLAY=:0",
    "WAYLAND_DISPLAY=wayland-0", "PATH=/usr/bin:/bin"};

std::set<std::string> plus(std::set<std::string> base, const std::string& item) {
    base.insert(item);
    return base;
}

using As = BrowserLaunch::As;

// SUDO_UID wins over PKEXEC_UID, even when the latter is 0. SUDO_GID counts only along with
// SUDO_UID: 27 becomes the group in the sudo row, while the pkexec row keeps the account's 1000.
// An invoking user of 0 is treated like plain root. The whole value must be a number, so "1000;
// id" is refused despite its valid start, and 4294967296 is one more than 32 bits can hold. A bad
// group refuses the launch even when the user is valid.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserLaunchTable,
    testing::Values(LaunchCase{"NotRootOpensAsItself", 1000, with(desktop, {{"SUDO_UID", "1000"}}), true, As::Program},
                    LaunchCase{"SudoUserWithBus", 0,
                               with(desktop, {{"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}, {"SUDO_USER", "alice"}}),
                               true, As::InvokingUser, 1000, 1000,
                               plus(alice_env, "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus")},
                    LaunchCase{"SudoGidIsTheGroup", 0, with(desktop, {{"SUDO_UID", "1000"}, {"SUDO_GID", "27"}}), false,
                               As::InvokingUser, 1000, 27, alice_env},
                    LaunchCase{"PkexecUserWithoutBus", 0, with(desktop, {{"PKEXEC_UID", "1000"}, {"SUDO_GID", "27"}}),
                               false, As::InvokingUser, 1000, 1000, alice_env},
                    LaunchCase{"SudoBeforePkexec", 0, with(desktop, {{"SUDO_UID", "1000"}, {"PKEXEC_UID", "0"}}), false,
                               As::InvokingUser, 1000, 1000, alice_env},
                    LaunchCase{"NoDisplayNoPath",
                               0,
                               {{"SUDO_UID", "1000"}},
                               false,
                               As::InvokingUser,
                               1000,
                               1000,
                               {"HOME=/home/alice", "USER=alice", "LOGNAME=alice", "XDG_RUNTIME_DIR=/run/user/1000"}},
                    LaunchCase{"RootWithNeitherIsWarned", 0, desktop, true, As::RootWarned},
                    LaunchCase{"SudoFromRootIsRoot", 0, with(desktop, {{"SUDO_UID", "0"}}), true, As::RootWarned},
                    LaunchCase{"UnknownUserRefused",
                               0,
                               with(desktop, {{"SUDO_UID", "4242"}}),
                               true,
                               As::Refused,
                               0,
                               0,
                               {},
                               "user id 4242 has no account"},
                    LaunchCase{"NotANumberRefused",
                               0,
                               with(desktop, {{"SUDO_UID", "1000; id"}}),
                               true,
                               As::Refused,
                               0,
                               0,
                               {},
                               "SUDO_UID \"1000; id\" is not a user id"},
                    LaunchCase{"NegativeRefused",
                               0,
                               with(desktop, {{"PKEXEC_UID", "-1"}}),
                               true,
                               As::Refused,
                               0,
                               0,
                               {},
                               "PKEXEC_UID \"-1\" is not a user id"},
                    LaunchCase{"TooLargeRefused",
                               0,
                               with(desktop, {{"SUDO_UID", "4294967296"}}),
                               true,
                               As::Refused,
                               0,
                               0,
                               {},
                               "SUDO_UID \"4294967296\" is not a user id"},
                    LaunchCase{"EmptyRefused",
                               0,
                               with(desktop, {{"SUDO_UID", ""}}),
                               true,
                               As::Refused,
                               0,
                               0,
                               {},
                               "SUDO_UID \"\" is not a user id"},
                    LaunchCase{"BadGroupRefused",
                               0,
                               with(desktop, {{"SUDO_UID", "1000"}, {"SUDO_GID", "x"}}),
                               true,
                               As::Refused,
                               0,
                               0,
                               {},
                               "SUDO_GID \"x\" is not a group id"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlune
