// The benchmark steps that drive whole processes or one operation at a time;
// each prints "RESULT key value unit" lines for scripts/bench.sh.
//   vorlune_bench_tool startup RUNS APP TRIVIAL IMGUI   start to first frame, taking turns
//   vorlune_bench_tool pull ADDRESS IMAGE         one download_image, timed
//   vorlune_bench_tool button-position LABEL      centre of a navigation button in a 640x480 window
//   vorlune_bench_tool run-to-row ADDRESS IMAGE RUNS   `docker run -d` to the list showing it running
//   vorlune_bench_tool search ADDRESS TERM RUNS   search_images round trips through one client, one at a time
#include "daemon/events.h"
#include "images/download.h"
#include "ui/app.h"
#include "messages/runtime.h"
#include "ui/widgets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

using namespace vorlune;

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds from fork to the "first frame" line of `program`; negative
// when it never came.
double time_to_first_frame(const char* program) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const long long start = monotonic_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 2);
        freopen("/dev/null", "w", stdout);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        setenv("VORLUNE_REPORT_FIRST_FRAME", "1", 1);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    FILE* err = fdopen(pipe_fds[0], "r");
    double result = -1;
    char line[4096];
    while (fgets(line, sizeof line, err)) {
        long long at = 0;
        if (std::sscanf(line, "first frame %lld", &at) == 1) {
            result = (at - start) / 1e6;
            break;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fclose(err);
    return result;
}

// Runs the programs in turn, `runs` rounds, and prints the median of each.
int startup(int runs, const std::vector<std::pair<std::string, const char*>>& programs) {
    std::vector<std::vector<double>> samples(programs.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            const double ms = time_to_first_frame(programs[p].second);
            if (ms < 0) {
                std::cerr << programs[p].second << " presented no frame\n";
                return 1;
            }
            samples[p].push_back(ms);
        }
    }
    std::cout << "startup samples";
    for (std::size_t p = 0; p < programs.size(); ++p) {
        std::cout << " " << programs[p].first << " [";
        for (std::size_t i = 0; i < samples[p].size(); ++i)
            std::cout << (i ? "," : "") << static_cast<int>(samples[p][i] * 10) / 10.0;
        std::cout << "]";
    }
    std::cout << " ms\n";
    for (std::size_t p = 0; p < programs.size(); ++p)
        std::cout << "RESULT startup_" << programs[p].first << " " << median(samples[p]) << " ms\n";
    return 0;
}

int pull(const char* address, const char* image) {
    Runtime runtime;
    auto [sender, receiver] = unbounded_channel<Message>();
    DockerClient client(address);
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(runtime.context(), download_image(client, sender, image), boost::asio::use_future).get();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::size_t messages = 0;
    while (std::holds_alternative<Message>(receiver.try_recv())) ++messages;
    std::cout << "RESULT pull_app " << ms << " ms\n";
    std::cout << "RESULT pull_app_messages " << messages << " count\n";
    return messages ? 0 : 1;
}

// The docker CLI with ARGS, its output dropped; returns its pid.
pid_t spawn_docker(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), "docker");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "docker", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool shows_running(const ContainerList& list, const std::string& name) {
    return std::any_of(list.containers.begin(), list.containers.end(), [&](const ContainerSummary& c) {
        return c.state == "running" && c.names &&
               std::find(c.names->begin(), c.names->end(), "/" + name) != c.names->end();
    });
}

// The time from starting `docker run -d` until the event subscription has
// brought a container list that shows the container running (the list the
// Instances page draws from), beside the time the CLI itself takes to end.
int run_to_row(const char* address, const char* image, int runs) {
    using clock = std::chrono::steady_clock;
    Runtime runtime;
    auto [sender, receiver] = unbounded_channel<Message>();
    DockerClient client(address);
    boost::asio::co_spawn(runtime.context(), follow_events(client, sender), boost::asio::detached);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the subscription stands
    while (std::holds_alternative<Message>(receiver.try_recv())) {
    }
    const std::string host = std::string("tcp://") + address;
    std::vector<double> row_ms, cli_ms;
    for (int run = 0; run < runs; ++run) {
        const std::string name = "vorlune-bench-run-" + std::to_string(getpid()) + "-" + std::to_string(run);
        const auto start = clock::now();
        const pid_t cli = spawn_docker({"-H", host, "run", "-d", "--name", name, image});
        if (cli < 0) {
            std::cerr << "cannot start docker\n";
            return 1;
        }
        std::optional<double> row;
        std::optional<double> cli_done;
        while (!row || !cli_done) {
            const double now = std::chrono::duration<double, std::milli>(clock::now() - start).count();
            if (now > 20'000) break;
            int status = 0;
            if (!cli_done && waitpid(cli, &status, WNOHANG) == cli) cli_done = now;
            auto message = receiver.try_recv();
            if (auto* m = std::get_if<Message>(&message)) {
                if (auto* list = std::get_if<ContainerList>(m); list && shows_running(*list, name)) row = now;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (!cli_done) waitpid(cli, nullptr, 0);
        const pid_t remove = spawn_docker({"-H", host, "rm", "-f", name});
        if (remove > 0) waitpid(remove, nullptr, 0);
        if (!row) {
            std::cerr << "run " << run << ": no list showed " << name << " running within 20 s\n";
            return 1;
        }
        row_ms.push_back(*row);
        cli_ms.push_back(cli_done.value_or(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the removal's own refresh passes
        while (std::holds_alternative<Message>(receiver.try_recv())) {
        }
    }
    std::cout << "RESULT run_to_row " << median(row_ms) << " ms\n";
    std::cout << "RESULT run_cli " << median(cli_ms) << " ms\n";
    return 0;
}

// RUNS searches of TERM one after another through one client (after one
// that is not counted), and the median of their round trips.
int search(const char* address, const char* term, int runs) {
    Runtime runtime;
    DockerClient client(address);
    auto once = [&] {
        const auto start = std::chrono::steady_clock::now();
        const auto results =
            boost::asio::co_spawn(runtime.context(), client.search_images(term), boost::asio::use_future).get();
        return std::pair{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                         results.size()};
    };
    std::vector<double> ms;
    std::size_t results = 0;
    try {
        once();
        for (int run = 0; run < runs; ++run) {
            const auto [took, count] = once();
            ms.push_back(took);
            results = count;
        }
    } catch (const DockerError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    std::cout << "RESULT search_app " << median(ms) << " ms\n";
    std::cout << "RESULT search_results " << results << " count\n";
    return 0;
}

// The window and the headless context lay out the same fonts at the same size.
int button_position(const char* text) {
    ui::HeadlessContext context;
    ui::Recorder recorder;
    ui::set_recorder(&recorder);
    VorluneApp app(std::make_shared<RepaintSignal>(), {});
    app.docker.emplace("127.0.0.1:1");
    for (int i = 0; i < 3; ++i) {
        recorder.items.clear();
        context.frame([&] { app.update(); });
    }
    ui::set_recorder(nullptr);
    for (const auto& item : recorder.items)
        if (item.kind == "button" && item.text == text) {
            std::cout << static_cast<int>((item.min.x + item.max.x) / 2) << " "
                      << static_cast<int>((item.min.y + item.max.y) / 2) << "\n";
            return 0;
        }
    std::cerr << "no button " << text << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "startup" && argc == 6)
        return startup(std::stoi(argv[2]), {{"app", argv[3]}, {"trivial", argv[4]}, {"imgui", argv[5]}});
    if (command == "pull" && argc == 4) return pull(argv[2], argv[3]);
    if (command == "button-position" && argc == 3) return button_position(argv[2]);
    if (command == "run-to-row" && argc == 5) return run_to_row(argv[2], argv[3], std::stoi(argv[4]));
    if (command == "search" && argc == 5) return search(argv[2], argv[3], std::stoi(argv[4]));
    std::cerr << "usage: vorlune_bench_tool startup RUNS APP TRIVIAL IMGUI | pull ADDRESS IMAGE | button-position LABEL"
                 " | run-to-row ADDRESS IMAGE RUNS | search ADDRESS TERM RUNS\n";
    return 2;
}
