// A wsl.exe that records each call as one line of its arguments in the file
// %VORLUNE_WSL_LOG% and ends with status %VORLUNE_WSL_STATUS% (default 0).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* log = std::getenv("VORLUNE_WSL_LOG");
    if (log) {
        if (std::FILE* out = std::fopen(log, "ab")) {
            for (int i = 1; i < argc; ++i) std::fprintf(out, i == 1 ? "%s" : " %s", argv[i]);
            std::fputc('\n', out);
            std::fclose(out);
        }
    }
    const char* status = std::getenv("VORLUNE_WSL_STATUS");
    return status ? std::atoi(status) : 0;
}
