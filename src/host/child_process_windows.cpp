// Windows children: CreateProcessW with the parent's standard handles
// inherited and no creation flags.
#include "host/child_process.h"

#include "shell/wide_text.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <windows.h>

#include <system_error>

namespace vorlune {
namespace {

[[noreturn]] void throw_last_error() {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

// Quoted so that CommandLineToArgvW and the C runtime give the argument back
// unchanged.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    // An empty argument must be quoted too, or it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them, so a run is held back until the
        // next character is known. Before a quote it is doubled and one more escapes the quote:
        // one backslash and a quote become three backslashes and a quote.
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote comes next, so a trailing run is doubled as well; an odd run would escape
    // that quote.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program as found on PATH, ".exe" added when it has no extension.
std::wstring find_on_path(const std::wstring& program) {
    if (program.find_first_of(L"\\/") != std::wstring::npos) return program;
    // The first call returns the size with the terminating null, or 0 when PATH is not set; the
    // second returns the length without it, which trims the null from the string.
    const DWORD path_size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(path_size, L'\0');
    if (path_size > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), path_size));
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = SearchPathW(path.empty() ? nullptr : path.c_str(), program.c_str(), L".exe",
                                         static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) throw_last_error();
        // On success the length excludes the null, so it is below the buffer size; otherwise it is
        // the size needed, null included. A 300-character path returns 301 for the first buffer of
        // 260, and the next round fits.
        if (length < found.size()) {
            found.resize(length);
            return found;
        }
        found.resize(length);
    }
}

// An inheritable copy of a standard handle; null when there is none.
HANDLE inheritable(DWORD which) {
    HANDLE original = GetStdHandle(which);
    if (original == nullptr || original == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Returns the process handle; the caller owns it.
HANDLE spawn_child(const std::string& program, const std::vector<std::string>& args) {
    const std::wstring application = find_on_path(wide(program));
    std::wstring line;
    append_argument(line, wide(program));
    for (const auto& a : args) append_argument(line, wide(a));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Handle inheritance must be on for the three copies to reach the child. The line is passed as
    // writable memory because CreateProcessW may modify it.
    const BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    // Read before CloseHandle can overwrite it.
    const DWORD error = GetLastError();
    // A started child has its own handles by now; a copy kept here could hold a pipe open after
    // the child ends.
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (h) CloseHandle(h);
    if (!started) throw std::system_error(static_cast<int>(error), std::system_category());
    CloseHandle(info.hThread);
    return info.hProcess;
}

}  // namespace

boost::asio::awaitable<std::uint32_t> run_and_wait(std::string program, std::vector<std::string> args) {
    HANDLE process = spawn_child(program, args);
    // The object handle owns the process handle from here on.
    boost::asio::windows::object_handle exit_watch(co_await boost::asio::this_coro::executor, process);
    co_await exit_watch.async_wait(boost::asio::use_awaitable);
    DWORD status = 0;
    // The raw handle is still valid because exit_watch lives until the coroutine ends. Asked
    // before the wait, a running process would report STILL_ACTIVE (259).
    if (!GetExitCodeProcess(process, &status)) throw_last_error();
    co_return static_cast<std::uint32_t>(status);
}

void start_detached(const std::string& program, const std::vector<std::string>& args) {
    // Closing the handle does not end the process; it only gives up the means to wait for it.
    CloseHandle(spawn_child(program, args));
}

}  // namespace vorlune
