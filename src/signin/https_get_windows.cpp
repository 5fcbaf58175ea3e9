// WinHTTP: TLS, certificate and host-name checks come from Windows itself.
#include "signin/https_get.h"

#include "shell/wide_text.h"
#include "signin/metadata.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include <windows.h>
#include <winhttp.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace vorlune {
namespace {

std::string winhttp_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr, nullptr);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    LocalFree(buffer);
    if (text.empty()) text = "WinHTTP error " + std::to_string(code);
    else text += " (" + std::to_string(code) + ")";
    return text;
}

[[noreturn]] void fail(const char* prefix) { throw MetadataError(prefix, winhttp_message(GetLastError())); }

struct Handle {
    HINTERNET value;
    explicit Handle(HINTERNET h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value) WinHttpCloseHandle(value);
    }
};

// Blocking; runs on a thread of its own.
std::string get_blocking(const std::string& host, const std::string& target, std::uint16_t port) {
    boost::urls::url url;
    url.set_encoded_host(host);
    const std::string address(url.host_address());

    Handle session(WinHttpOpen(L"Vorlune", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.value) fail("req failed");
    Handle connection(WinHttpConnect(session.value, wide(address).c_str(), port, 0));
    if (!connection.value) fail("req failed");
    Handle request(WinHttpOpenRequest(connection.value, L"GET", wide(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request.value) fail("req failed");
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request.value, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) fail("req failed");
    if (!WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        fail("req failed");
    if (!WinHttpReceiveResponse(request.value, nullptr)) fail("req failed");

    std::string body;
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.value, &available)) fail("failed to bytes");
        if (available == 0) break;
        const std::size_t old_size = body.size();
        body.resize(old_size + available);
        DWORD read = 0;
        if (!WinHttpReadData(request.value, body.data() + old_size, available, &read)) fail("failed to bytes");
        body.resize(old_size + read);
        if (read == 0) break;
    }
    return body;
}

}  // namespace

boost::asio::awaitable<std::string> https_get(std::string host, std::string target, std::uint16_t port) {
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::exception_ptr, std::string)>(
        [](auto handler, std::string host, std::string target, std::uint16_t port) {
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            std::thread([handler = std::move(handler), work = std::move(work), host = std::move(host),
                         target = std::move(target), port]() mutable {
                std::exception_ptr error;
                std::string body;
                try {
                    body = get_blocking(host, target, port);
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = work.get_executor();
                boost::asio::post(executor, [handler = std::move(handler), error, body = std::move(body)]() mutable {
                    std::move(handler)(error, std::move(body));
                });
            }).detach();
        },
        boost::asio::use_awaitable, std::move(host), std::move(target), port);
}

}  // namespace vorlune
