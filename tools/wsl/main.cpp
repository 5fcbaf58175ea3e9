// wsl: runs Linux distributions kept as plain root directories, with the command
// line of the Windows tool (--status, --install, --import, -d NAME CMD...).

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "import.h"
#include "registry.h"
#include "run.h"
#include "text/escape.h"

namespace {

using namespace vorlune::wsl;
using vorlune::escape_control;

// Exit status 2 marks a command line that matched no form; failures while carrying out a valid one
// return 1.
int usage() {
    std::fputs(
        "usage: wsl --status\n"
        "       wsl --install [--no-distribution]\n"
        "       wsl --import NAME DIR ARCHIVE.tar.gz\n"
        "       wsl -l | --list\n"
        "       wsl -d NAME [--] [COMMAND [ARG...]]\n",
        stderr);
    return 2;
}

int status(const Registry& registry) {
    std::string missing = missing_requirements();
    if (!missing.empty()) {
        std::fprintf(stderr, "wsl: cannot run distributions here: %s\n", escape_control(missing).c_str());
        return 1;
    }
    // load() still runs here, so a damaged registry makes --status fail through the handler in
    // main even when the machine itself is capable.
    std::printf("Distributions can run on this machine.\nState directory: %s\nRegistered distributions: %zu\n",
                escape_control(registry.state_dir().string()).c_str(), registry.load().size());
    return 0;
}

int list(const Registry& registry) {
    for (const auto& d : registry.load())
        std::printf("%s\t%s\n", escape_control(d.name).c_str(), escape_control(d.root.string()).c_str());
    return 0;
}

int run(const Registry& registry, const std::string& name, std::vector<std::string> command) {
    auto distribution = registry.find(name);
    if (!distribution) {
        std::fprintf(stderr, "wsl: there is no distribution named '%s' (see wsl --list)\n",
                     escape_control(name).c_str());
        return 1;
    }
    // Just one leading "--" is dropped: `-d deb -- ls -l` runs {"ls", "-l"}, while a second "--"
    // would be taken as the command's name. An empty list is passed on and starts a shell.
    if (!command.empty() && command.front() == "--") command.erase(command.begin());
    return run_in_distribution(distribution->root, command);
}

int dispatch(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    // Constructing the registry touches no files, but finding its directory can throw, so even an
    // unknown verb needs a home directory.
    Registry registry(Registry::default_state_dir());
    const std::string& verb = args[0];

    if (verb == "--status" && args.size() == 1) return status(registry);
    if (verb == "--install" && (args.size() == 1 || (args.size() == 2 && args[1] == "--no-distribution"))) {
        registry.prepare();
        std::printf("wsl: ready; distributions are registered in %s\n",
                    escape_control(registry.file().string()).c_str());
        return 0;
    }
    if ((verb == "-l" || verb == "--list") && args.size() == 1) return list(registry);
    if (verb == "--import" && args.size() == 4) {
        int status = 0;
        // Caught here and not in main, so that control still reaches the signal check below after
        // an interrupted import has thrown.
        try {
            auto root = import_distribution(registry, args[1], args[2], args[3]);
            std::printf("wsl: imported '%s' into %s\n", escape_control(args[1]).c_str(),
                        escape_control(root.string()).c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wsl: import of '%s' failed: %s\n", escape_control(args[1]).c_str(),
                         escape_control(e.what()).c_str());
            status = 1;
        }
        // Cleaned up after the signal; now end the way it asked for.
        if (int signo = import_interrupted_by()) {
            // Death by signal skips the stdio flush of a normal exit, so buffered messages go out
            // first. The default action is restored because raise would otherwise run any handler
            // still installed; a shell then sees, for example, 130 for SIGINT.
            std::fflush(nullptr);
            ::signal(signo, SIG_DFL);
            ::raise(signo);
        }
        return status;
    }
    if ((verb == "-d" || verb == "--distribution") && args.size() >= 2) {
        // The size check above keeps begin() + 2 within range; with exactly two arguments the
        // command is empty.
        return run(registry, args[1], {args.begin() + 2, args.end()});
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Drops the program name, so args[0] is the verb.
        return dispatch({argv + 1, argv + argc});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wsl: %s\n", escape_control(e.what()).c_str());
        return 1;
    }
}
