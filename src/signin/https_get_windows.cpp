// WinHTTP: TLS, certificate and host-name checks come from Windows itself.
#include "signin/https_get.h"

#include "text/wide_text.h"
#include "signin/metadata.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vorlune {
namespace {

// Looks the code up in winhttp.dll's own message table as well as the system's, since WinHTTP's
// errors are described only there. The code is kept in either case: as "text (12029)", or as
// "WinHTTP error 12029" when no text is found.
std::string winhttp_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0) {
        // The first conversion only measures. The length is passed explicitly, so no terminator is
        // counted or written.
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr, nullptr);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    // FormatMessageW allocated the buffer; when it failed the pointer is still null, which
    // LocalFree accepts.
    LocalFree(buffer);
    if (text.empty())
        text = "WinHTTP error " + std::to_string(code);
    else
        text += " (" + std::to_string(code) + ")";
    return text;
}

// Owns one WinHTTP handle and closes it on scope exit, also when an exception leaves get_blocking.
// Copying is off because two owners would close it twice.
struct Handle {
    HINTERNET value;
    explicit Handle(HINTERNET h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value) WinHttpCloseHandle(value);
    }
};

// WinHTTP's own time-outs are per stage. For one deadline over the whole
// request a timer thread closes the request handle when it passes, which
// ends the blocking call on it; a call not yet begun is then not made.
class Deadline {
public:
    Deadline(Handle& request, std::chrono::milliseconds limit)
        : request_(request), timer_([this, limit] {
              std::unique_lock lock(mutex_);
              // True means the destructor set finished_ before the limit ran out. The predicate
              // also covers spurious wake-ups and a finish that comes before this wait starts.
              if (woken_.wait_for(lock, limit, [this] { return finished_; })) return;
              expired_ = true;
              // Without a call in progress only expired_ is set: the next call() then refuses to
              // start, and Handle closes the request as usual.
              if (in_call_) {
                  WinHttpCloseHandle(request_.value);
                  closed_ = true;
              }
          }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        {
            // Set under the mutex, so the timer cannot miss it between testing the predicate and
            // going to sleep.
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        woken_.notify_one();
        timer_.join();
        // The timer has been joined, so closed_ can be read without the lock. Clearing the value
        // keeps Handle from closing the same handle again.
        if (closed_) request_.value = nullptr;
    }

    // Makes one WinHTTP call on the request. Returns 0 when it succeeds, else
    // its error, which is ERROR_WINHTTP_TIMEOUT once the deadline has passed.
    template <class Call>
    DWORD call(Call&& winhttp_call) {
        {
            // Testing expired_ and setting in_call_ under one lock leaves no gap: either this call
            // sees the expiry, or the timer sees a call to end.
            std::lock_guard lock(mutex_);
            if (expired_) return ERROR_WINHTTP_TIMEOUT;
            in_call_ = true;
        }
        // The mutex is not held here, or the timer could not get in to close the handle.
        // GetLastError is read at once, before another system call can replace it.
        const DWORD error = winhttp_call() ? 0 : GetLastError();
        std::lock_guard lock(mutex_);
        in_call_ = false;
        // A stage's own time-out is as long as the whole, so it too means the
        // deadline has passed; Wine reports it as WSAETIMEDOUT.
        return expired_ || error == WSAETIMEDOUT ? ERROR_WINHTTP_TIMEOUT : error;
    }

private:
    Handle& request_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool finished_ = false;
    bool expired_ = false;
    bool in_call_ = false;
    bool closed_ = false;
    // Declared last: members are initialised in this order, and the thread uses the mutex, the
    // condition variable and the flags as soon as it starts.
    std::thread timer_;
};

// Blocking; runs on a thread of its own.
std::string get_blocking(const std::string& host, const std::string& target, std::uint16_t port,
                         const HttpsLimits& limits) {
    // Throws in every case, so the code after a failed check runs only when the step succeeded.
    const auto fail = [&](const char* prefix, DWORD error) {
        throw MetadataError(prefix, error == ERROR_WINHTTP_TIMEOUT ? deadline_passed(limits) : winhttp_message(error));
    };
    boost::urls::url url;
    url.set_encoded_host(host);
    const std::string address(url.host_address());

    Handle session(
        WinHttpOpen(L"Vorlune", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.value) fail("req failed", GetLastError());
    // Every stage on its own, name resolution included, within the deadline as well.
    const int ms = static_cast<int>(limits.deadline.count());
    if (!WinHttpSetTimeouts(session.value, ms, ms, ms, ms)) fail("req failed", GetLastError());
    Handle connection(WinHttpConnect(session.value, wide(address).c_str(), port, 0));
    if (!connection.value) fail("req failed", GetLastError());
    Handle request(WinHttpOpenRequest(connection.value, L"GET", wide(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request.value) fail("req failed", GetLastError());
    // The answer must come from the host that was asked, so a redirect is returned as it is, not
    // followed.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request.value, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
        fail("req failed", GetLastError());
    // The wait for the response head has a limit of its own, apart from the four set on the
    // session.
    DWORD head_ms = static_cast<DWORD>(ms);
    if (!WinHttpSetOption(request.value, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof head_ms))
        fail("req failed", GetLastError());

    // Must be declared after `request`: it is then destroyed first, and can stop the timer and
    // clear a closed handle before Handle's destructor looks at it. The time starts to count here.
    Deadline deadline(request, limits.deadline);
    if (DWORD error = deadline.call([&] {
            return WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                      0);
        }))
        fail("req failed", error);
    if (DWORD error = deadline.call([&] { return WinHttpReceiveResponse(request.value, nullptr); }))
        fail("req failed", error);

    std::string body;
    for (;;) {
        DWORD available = 0;
        if (DWORD error = deadline.call([&] { return WinHttpQueryDataAvailable(request.value, &available); }))
            fail("failed to bytes", error);
        // Zero bytes available after a successful query marks the end of the body.
        if (available == 0) break;
        // Written as a subtraction so that it cannot overflow; body.size() never exceeds the limit
        // here. With a limit of 1000 and 900 bytes held, 100 more pass and 101 are refused, before
        // any memory is taken for them.
        if (available > limits.max_body - body.size()) throw MetadataError("failed to bytes", body_too_large(limits));
        const std::size_t old_size = body.size();
        body.resize(old_size + available);
        DWORD read = 0;
        if (DWORD error =
                deadline.call([&] { return WinHttpReadData(request.value, body.data() + old_size, available, &read); }))
            fail("failed to bytes", error);
        // A read may deliver less than was announced: with 1000 bytes held, 500 available and 300
        // read, the body grows to 1500 and is cut back to 1300.
        body.resize(old_size + read);
        if (read == 0) break;
    }
    return body;
}

}  // namespace

boost::asio::awaitable<std::string> https_get(std::string host, std::string target, std::uint16_t port,
                                              HttpsLimits limits) {
    // Wraps the blocking request as an awaitable: the coroutine is suspended while a separate
    // thread does the work, and the executor's own threads stay free.
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(std::exception_ptr, std::string)>(
        [](auto handler, std::string host, std::string target, std::uint16_t port, HttpsLimits limits) {
            // Keeps the executor's context from running out of work, and so from returning from
            // run(), while the thread is busy and nothing is queued.
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            std::thread([handler = std::move(handler), work = std::move(work), host = std::move(host),
                         target = std::move(target), port, limits]() mutable {
                std::exception_ptr error;
                std::string body;
                // An exception that left the thread function would end the process. It is carried
                // as an exception_ptr instead, and use_awaitable rethrows it in the waiting
                // coroutine.
                try {
                    body = get_blocking(host, target, port, limits);
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = work.get_executor();
                // Posted so that the coroutine resumes on its own executor and not on this thread.
                boost::asio::post(executor, [handler = std::move(handler), error, body = std::move(body)]() mutable {
                    std::move(handler)(error, std::move(body));
                });
            }).detach();
        },
        boost::asio::use_awaitable, std::move(host), std::move(target), port, limits);
}

}  // namespace vorlune
