// A child for the process tests:
//   child_probe exit N             ends with status N
//   child_probe args FILE ARG...   writes each ARG to FILE as UTF-8, one per line, hex-encoded
//   child_probe touch FILE         creates FILE
//   child_probe say TEXT N         writes TEXT to standard output and error, ends with status N
//   child_probe handle H           ends with 1 when the handle number H is open here, else 0
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
    if (argc >= 3 && (std::strcmp(argv[1], "args") == 0 || std::strcmp(argv[1], "touch") == 0)) {
        std::FILE* out = std::fopen(argv[2], "wb");
        if (!out) return 2;
        // The wide command line: the narrow argv would pass through the ANSI code page.
        int count = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
        for (int i = 3; i < count; ++i) {
            char utf8[4096];
            const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8, sizeof utf8, nullptr, nullptr);
            for (int j = 0; j + 1 < n; ++j) std::fprintf(out, "%02x", static_cast<unsigned char>(utf8[j]));
            std::fputc('\n', out);
        }
        LocalFree(wide);
        std::fclose(out);
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "say") == 0) {
        std::printf("%s\n", argv[2]);
        std::fprintf(stderr, "%s\n", argv[2]);
        return std::atoi(argv[3]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "handle") == 0) {
        DWORD flags = 0;
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
        return GetHandleInformation(handle, &flags) ? 1 : 0;
    }
    return 3;
}
