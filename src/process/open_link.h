// Starts the desktop's default browser on a link. Which links to open is the
// caller's choice; this only starts the browser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

// What starting the browser came to: why it failed, and a warning for the
// program's user. Empty when there is nothing to say.
struct BrowserStart {
    std::string failure;
    std::string warning;
};

// Starts the default browser on `target`, one argument of its own that no
// shell sees, and does not wait for it: it runs in a session of its own with
// the null device on its standard streams. The warning comes once in the
// process's life.
BrowserStart start_browser(const std::string& target);

#ifndef _WIN32
// A local account as the password database gives it.
struct Account {
    unsigned uid = 0;
    unsigned gid = 0;
    std::string name;
    std::string home;
};

// What decides whose browser opens a link. The functions look things up.
struct BrowserFacts {
    unsigned euid = 0;
    std::function<std::optional<std::string>(const char* name)> variable;  // of the program's environment
    std::function<std::optional<Account>(unsigned uid)> account;
    std::function<bool(const std::string& path)> is_socket;
};

struct BrowserLaunch {
    enum class As {
        Program,       // not root: as the program, with its environment
        InvokingUser,  // root started through sudo or pkexec: as `user`, with `environment`
        RootWarned,    // root started by nobody known: as root, with a warning
        Refused,       // open nothing, for `refusal`
    };
    As as = As::Program;
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<std::string> environment;  // "NAME=value"
    std::string refusal;
};

// Root gives the browser to the user who ran sudo (SUDO_UID, SUDO_GID) or
// pkexec (PKEXEC_UID), with that user's home, names, runtime folder, session
// bus and the program's display and PATH; nothing else of root's environment.
BrowserLaunch browser_launch(const BrowserFacts& facts);
#endif

}  // namespace vorlune
