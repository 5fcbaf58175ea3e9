// Hands web links to the desktop's default browser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlune {

// Opens `target` when it is an http or https URL with a host; otherwise opens
// nothing and says why on standard error. True when it was handed on. Does
// not wait for the browser, which runs in a session of its own with the null
// device on its standard streams.
bool open_link(const std::string& target);

// Replaces what open_link hands accepted targets to; an empty function puts
// back the desktop's opener. For tests.
void set_link_launcher(std::function<void(const std::string&)> launcher);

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

}  // namespace vorlune
