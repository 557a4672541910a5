#pragma once
// A channel that carries messages of one type from one thread to another: an
// unbounded first-in first-out queue with one sending end and one receiving end.
//
// Either end may be released at any time. Releasing the sending end closes the
// channel: the receiver still gets what was sent before, then learns that nothing
// more will come. Releasing the receiving end makes every later send fail quietly,
// so a worker whose result nobody waits for any more simply drops it.
//
// The ends are move-only values; the lock inside is the channel's own and is held
// only to move one message in or out, never while a message is made or used.

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvanto {

// Why try_receive gave no message.
enum class ReceiveFailure {
    Empty,   // nothing yet; the sender may still send
    Closed,  // the sender was released and everything it sent has been received
};

template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel's two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace channel_detail {
template <class T>
struct State {
    std::mutex lock;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace channel_detail

template <class T>
class Sender {
public:
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Queues the message; false (the message dropped) when the receiving end has
    // been released, or when this end was moved from.
    bool send(T message) {
        if (!state_) return false;
        const std::lock_guard guard(state_->lock);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(message));
        return true;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            const std::lock_guard guard(state_->lock);
            state_->sender_alive = false;
        }
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest message not yet received, without waiting. A moved-from end is
    // closed.
    std::expected<T, ReceiveFailure> try_receive() {
        if (!state_) return std::unexpected(ReceiveFailure::Closed);
        const std::lock_guard guard(state_->lock);
        if (state_->queue.empty())
            return std::unexpected(state_->sender_alive ? ReceiveFailure::Empty : ReceiveFailure::Closed);
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    // Messages still queued go when the last end goes, on whichever thread that is.
    void release() {
        if (!state_) return;
        {
            const std::lock_guard guard(state_->lock);
            state_->receiver_alive = false;
        }
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kelvanto
