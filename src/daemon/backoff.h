// The pause before a dropped stream (the event subscription, a log follow)
// is opened again, and which failure was said last. A stream that ends soon
// after it opened, as one of a daemon that accepts and closes at once or one
// that fails the same way each time, costs a growing pause and is said once;
// only a stream that stood `steady` starts both afresh.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace vorlune {

class Backoff {
public:
    using Clock = std::chrono::steady_clock;

    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::chrono::milliseconds steady)
        : first_(first), longest_(longest), steady_(steady), pause_(first) {}

    // The stream is open: from now on it stands.
    void opened() { opened_ = Clock::now(); }

    // The stream ended, or could not be opened.
    void ended() {
        if (opened_ && Clock::now() - *opened_ >= steady_) {
            pause_ = first_;
            said_.clear();
        }
        opened_.reset();
    }

    // Whether `failure` is to be said: not when it is the last said.
    bool says(const std::string& failure) {
        if (failure == said_) return false;
        said_ = failure;
        return true;
    }

    // The pause to wait now; the next is twice as long, up to the longest.
    std::chrono::milliseconds next_pause() {
        const auto now = pause_;
        pause_ = std::min(pause_ * 2, longest_);
        return now;
    }

private:
    std::chrono::milliseconds first_, longest_, steady_;
    std::chrono::milliseconds pause_;
    std::string said_;
    std::optional<Clock::time_point> opened_;
};

}  // namespace vorlune
