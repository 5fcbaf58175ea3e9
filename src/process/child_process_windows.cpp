// Windows children: CreateProcessW with an explicit list of the handles to
// inherit, holding only the child's standard handles.
#include "process/child_process.h"

#include "text/wide_text.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <windows.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace vorlune {
namespace {

[[noreturn]] void throw_last_error() {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

// Quoted so that CommandLineToArgvW and the C runtime give the argument back
// unchanged.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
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
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program as found on PATH, ".exe" added when it has no extension.
std::wstring find_on_path(const std::wstring& program) {
    if (program.find_first_of(L"\\/") != std::wstring::npos) return program;
    const DWORD path_size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(path_size, L'\0');
    if (path_size > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), path_size));
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = SearchPathW(path.empty() ? nullptr : path.c_str(), program.c_str(), L".exe",
                                         static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (length == 0) throw_last_error();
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
    if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Opens an inheritable handle; null when it cannot be opened.
HANDLE open_inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The three handles a child gets, each a copy of its own, closed on every path.
struct ChildHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
    ChildHandles() = default;
    ChildHandles(const ChildHandles&) = delete;
    ChildHandles& operator=(const ChildHandles&) = delete;
    ~ChildHandles() {
        for (HANDLE h : {input, output, error})
            if (h) CloseHandle(h);
    }
};

void fill_program_handles(ChildHandles& handles) {
    handles.input = inheritable(STD_INPUT_HANDLE);
    handles.output = inheritable(STD_OUTPUT_HANDLE);
    handles.error = inheritable(STD_ERROR_HANDLE);
}

void fill_log_handles(ChildHandles& handles, const std::filesystem::path& log_file) {
    std::error_code ec;
    if (log_file.has_parent_path()) std::filesystem::create_directories(log_file.parent_path(), ec);
    handles.output = open_inheritable(log_file, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    if (!handles.output) throw_last_error();
    if (!DuplicateHandle(GetCurrentProcess(), handles.output, GetCurrentProcess(), &handles.error, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        throw_last_error();
    handles.input = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    if (!handles.input) throw_last_error();
}

void fill_null_handles(ChildHandles& handles) {
    handles.input = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    handles.output = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
    handles.error = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
    if (!handles.input || !handles.output || !handles.error) throw_last_error();
}

// The UTF-16 block CreateProcessW takes: each item ends with a null, the
// block with one more.
std::wstring environment_block(const std::vector<std::string>& items) {
    std::wstring block;
    for (const auto& item : items) {
        block += wide(item);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Returns the process handle; the caller owns it.
HANDLE spawn_child(const std::string& program, const std::vector<std::string>& args, const DetachedOptions& options) {
    const std::wstring application = find_on_path(wide(program));
    std::wstring line;
    append_argument(line, wide(program));
    for (const auto& a : args) append_argument(line, wide(a));

    ChildHandles handles;
    if (options.log_file)
        fill_log_handles(handles, *options.log_file);
    else if (options.quiet)
        fill_null_handles(handles);
    else
        fill_program_handles(handles);

    // Only these handles are inherited, whatever else is inheritable.
    std::vector<HANDLE> inherited;
    for (HANDLE h : {handles.input, handles.output, handles.error})
        if (h) inherited.push_back(h);
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) throw_last_error();
    struct ListRelease {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListRelease() { DeleteProcThreadAttributeList(list); }
    } release{attributes};
    if (!inherited.empty() &&
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        throw_last_error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles.input;
    startup.StartupInfo.hStdOutput = handles.output;
    startup.StartupInfo.hStdError = handles.error;
    startup.lpAttributeList = attributes;

    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    // A process group and a hidden console of its own: the console that started
    // the program can send it no Ctrl-C, and closing it does not end the daemon.
    if (options.log_file || options.quiet) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
    std::wstring environment;
    if (options.environment) {
        environment = environment_block(*options.environment);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                       options.environment ? environment.data() : nullptr, nullptr, &startup.StartupInfo, &info);
    if (!started) throw_last_error();
    CloseHandle(info.hThread);
    return info.hProcess;
}

}  // namespace

boost::asio::awaitable<std::uint32_t> run_and_wait(std::string program, std::vector<std::string> args) {
    HANDLE process = spawn_child(program, args, {});
    // The object handle owns the process handle from here on.
    boost::asio::windows::object_handle exit_watch(co_await boost::asio::this_coro::executor, process);
    co_await exit_watch.async_wait(boost::asio::use_awaitable);
    DWORD status = 0;
    if (!GetExitCodeProcess(process, &status)) throw_last_error();
    co_return static_cast<std::uint32_t>(status);
}

boost::asio::awaitable<std::uint32_t> run_and_read(std::string program, std::vector<std::string> args, OutputLine) {
    co_return co_await run_and_wait(std::move(program), std::move(args));
}

void start_detached(const std::string& program, const std::vector<std::string>& args, DetachedOptions options) {
    HANDLE process = spawn_child(program, args, options);
    if (!options.on_exit) {
        CloseHandle(process);
        return;
    }
    std::thread([process, on_exit = std::move(options.on_exit)] {
        DWORD status = 0;
        const bool ended =
            WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &status);
        CloseHandle(process);
        if (!ended) return;
        try {
            on_exit(static_cast<std::uint32_t>(status));
        } catch (...) {
            // Nobody is left to tell on this thread.
        }
    }).detach();
}

}  // namespace vorlune
