// Unbounded many-producer, single-consumer queue. A send never waits; it
// fails only when the receiving end is gone, and then hands the value back.
// The receiver takes everything queued under one lock and then reads it
// without the lock, so senders seldom wait for it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vorlune {

enum class RecvError { Empty, Disconnected };

namespace detail {

// A first-in, first-out queue in blocks of about 8 KB. The block the
// receiver empties is kept for the senders' next one, so a stream of
// messages that the receiver keeps up with allocates nothing, where a
// std::deque of 32-byte messages allocates a block for every 16.
template <class T>
class BlockQueue {
public:
    BlockQueue() = default;
    BlockQueue(BlockQueue&& other) noexcept { swap(other); }
    BlockQueue& operator=(BlockQueue&& other) noexcept {
        BlockQueue(std::move(other)).swap(*this);
        return *this;
    }
    ~BlockQueue() {
        while (head_) {
            for (std::size_t i = head_->begin; i < head_->end; ++i) head_->slot(i)->~T();
            head_ = std::move(head_->next);
        }
    }

    void swap(BlockQueue& other) noexcept {
        std::swap(head_, other.head_);
        std::swap(tail_, other.tail_);
        std::swap(spare_, other.spare_);
    }

    bool empty() const { return !head_ || head_->begin == head_->end; }

    // Moves every value of `from` to this queue, which must be empty, in
    // constant time; this queue's emptied block goes to `from` for reuse.
    void take_all(BlockQueue& from) {
        if (head_ && !from.spare_) from.spare_ = std::move(head_);
        head_ = std::move(from.head_);
        tail_ = std::exchange(from.tail_, nullptr);
    }

    void push_back(T&& value) {
        if (!tail_ || tail_->end == per_block) add_block();
        ::new (tail_->slot(tail_->end)) T(std::move(value));
        ++tail_->end;
    }

    T& front() { return *head_->slot(head_->begin); }

    void pop_front() {
        head_->slot(head_->begin)->~T();
        if (++head_->begin < head_->end) return;
        if (head_.get() == tail_) {
            head_->begin = head_->end = 0;
            return;
        }
        std::unique_ptr<Block> emptied = std::exchange(head_, std::move(head_->next));
        if (!spare_) spare_ = std::move(emptied);
    }

private:
    static constexpr std::size_t per_block = std::max<std::size_t>(8, 8192 / sizeof(T));

    struct Block {
        std::unique_ptr<Block> next;
        std::size_t begin = 0;
        std::size_t end = 0;
        alignas(T) unsigned char storage[per_block * sizeof(T)];
        T* slot(std::size_t i) { return std::launder(reinterpret_cast<T*>(storage) + i); }
    };

    void add_block() {
        // Not make_unique: that would zero the storage first.
        std::unique_ptr<Block> block = spare_ ? std::move(spare_) : std::unique_ptr<Block>(new Block);
        block->begin = block->end = 0;
        Block* added = block.get();
        if (tail_)
            tail_->next = std::move(block);
        else
            head_ = std::move(block);
        tail_ = added;
    }

    std::unique_ptr<Block> head_;
    Block* tail_ = nullptr;
    std::unique_ptr<Block> spare_;
};

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    BlockQueue<T> queue;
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
            taken_ = std::move(other.taken_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until a value arrives; empty once every sender is gone and the
    // queue is drained.
    std::optional<T> recv() {
        if (taken_.empty()) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
            if (state_->queue.empty()) return std::nullopt;
            taken_.take_all(state_->queue);
        }
        return take();
    }

    std::variant<T, RecvError> try_recv() {
        if (taken_.empty()) {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty;
            taken_.take_all(state_->queue);
        }
        return take();
    }

private:
    T take() {
        T value = std::move(taken_.front());
        taken_.pop_front();
        return value;
    }

    // What is left is destroyed after the lock is given up.
    void release() {
        if (!state_) return;
        detail::BlockQueue<T> dropped = std::move(taken_);
        detail::BlockQueue<T> queued;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            queued.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    detail::BlockQueue<T> taken_;  // received already, read without the lock
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorlune
