// A test program for run-under-wine.sh's own test, which copies it under the
// name of what it is to do:
//   crash.exe        faults every run
//   crash_once.exe   faults on its first run in the working folder, passes after
//   fail.exe         ends with 1, as a failed test does
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fault() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

}  // namespace

int main(int, char** argv) {
    std::string name = argv[0];
    name = name.substr(name.find_last_of("\\/") + 1);
    if (name == "fail.exe") {
        std::puts("a test failed");
        return 1;
    }
    if (name == "crash.exe") fault();
    if (name == "crash_once.exe") {
        if (std::FILE* seen = std::fopen("crash_once.ran", "r")) {
            std::fclose(seen);
            std::puts("passed");
            return 0;
        }
        if (std::FILE* mark = std::fopen("crash_once.ran", "w")) std::fclose(mark);
        fault();
    }
    return 2;
}
