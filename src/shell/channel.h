// Unbounded many-producer, single-consumer queue. A send never waits; it
// fails only when the receiving end is gone, and then hands the value back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vorlune {

enum class RecvError { Empty, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Empty on success; the value itself when the receiver is gone.
    std::optional<T> send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return std::optional<T>(std::move(value));
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return std::nullopt;
    }

    // Every value of `values` in order, under one lock and with one wake-up,
    // leaving `values` empty; false when the receiver is gone (the values are
    // dropped then).
    bool send_all(std::vector<T>& values) const {
        if (values.empty()) return true;
        bool delivered;
        {
            std::lock_guard lock(state_->mutex);
            delivered = state_->receiver_alive;
            if (delivered)
                for (T& value : values) state_->queue.push_back(std::move(value));
        }
        values.clear();
        if (delivered) state_->ready.notify_one();
        return delivered;
    }

private:
    void release() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until a value arrives; empty once every sender is gone and the
    // queue is drained.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    std::variant<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty())
            return state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

private:
    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorlune
