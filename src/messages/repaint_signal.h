// The thread-safe handle through which any thread asks the window for a
// redraw: the forwarder asks once per message it hands on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vorlune {

class RepaintSignal {
public:
    explicit RepaintSignal(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

    void request_repaint() {
        requests_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        if (wake_) wake_();
    }
    std::uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }

    // Later requests wake nothing. Returns once a wake under way has ended, so
    // the window system can be torn down after it.
    void close() {
        std::lock_guard lock(mutex_);
        wake_ = nullptr;
    }

private:
    std::atomic<std::uint64_t> requests_{0};
    std::mutex mutex_;
    std::function<void()> wake_;
};

using GuiHandle = std::shared_ptr<RepaintSignal>;

}  // namespace vorlune
