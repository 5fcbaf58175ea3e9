// A test program for run-under-wine.sh's own test, by VORLUNE_CRASH_PROBE:
//   crash        faults every run
//   crash-once   faults on its first run in the working folder, passes after
//   fail         ends with 1, as a failed test does
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fault() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

}  // namespace

int main() {
    const char* mode = std::getenv("VORLUNE_CRASH_PROBE");
    if (!mode) return 2;
    if (std::strcmp(mode, "fail") == 0) {
        std::puts("a test failed");
        return 1;
    }
    if (std::strcmp(mode, "crash") == 0) fault();
    if (std::strcmp(mode, "crash-once") == 0) {
        if (std::FILE* seen = std::fopen("crash_probe.ran", "r")) {
            std::fclose(seen);
            std::puts("passed");
            return 0;
        }
        if (std::FILE* mark = std::fopen("crash_probe.ran", "w")) std::fclose(mark);
        fault();
    }
    return 2;
}
