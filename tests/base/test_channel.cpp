// The channel between a worker thread and the main thread, with real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "support/long_wait.hpp"

namespace kelvanto {
namespace {

using namespace std::chrono_literals;

// Polls like a frame loop until something other than "nothing yet" comes, or
// the suite's long wait passes (a message that never comes).
template <class T>
std::expected<T, ReceiveFailure> next(Receiver<T>& receiver) {
    const auto until = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    for (;;) {
        auto got = receiver.try_receive();
        if (got || got.error() != ReceiveFailure::Empty || std::chrono::steady_clock::now() > until) return got;
        std::this_thread::sleep_for(100us);
    }
}

TEST(Channel, EverythingSentArrivesInOrderThenClosed) {
    auto [sender, receiver] = make_channel<int>();
    std::thread worker([s = std::move(sender)]() mutable {
        for (int i = 0; i < 2000; ++i) EXPECT_TRUE(s.send(i));
    });  // the sending end goes with the thread's function
    std::vector<int> got;
    for (;;) {
        auto message = next(receiver);
        if (!message) {
            EXPECT_EQ(message.error(), ReceiveFailure::Closed);
            break;
        }
        got.push_back(*message);
    }
    worker.join();
    ASSERT_EQ(got.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
    EXPECT_EQ(receiver.try_receive().error(), ReceiveFailure::Closed);  // and stays closed
}

TEST(Channel, NothingYetUntilTheSenderActs) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_EQ(receiver.try_receive().error(), ReceiveFailure::Empty);
    std::atomic<bool> go = false;
    std::thread worker([&go, s = std::move(sender)]() mutable {
        while (!go) std::this_thread::sleep_for(100us);
        s.send(7);
    });
    for (int frame = 0; frame < 20; ++frame) EXPECT_EQ(receiver.try_receive().error(), ReceiveFailure::Empty);
    go = true;
    EXPECT_EQ(next(receiver), 7);
    worker.join();
    EXPECT_EQ(receiver.try_receive().error(), ReceiveFailure::Closed);
}

TEST(Channel, SenderReleasedWithoutSendingCloses) {
    auto [sender, receiver] = make_channel<int>();
    std::thread worker([s = std::move(sender)] {});
    EXPECT_EQ(next(receiver).error(), ReceiveFailure::Closed);
    worker.join();
}

TEST(Channel, SendToAReleasedReceiverFailsQuietly) {
    auto [sender, receiver] = make_channel<std::unique_ptr<int>>();
    EXPECT_TRUE(sender.send(std::make_unique<int>(1)));  // queued, never received
    { auto gone = std::move(receiver); }
    bool sent = true;
    std::thread worker([&sent, s = std::move(sender)]() mutable { sent = s.send(std::make_unique<int>(2)); });
    worker.join();
    EXPECT_FALSE(sent);
    // Both ends are gone: the queued message is freed with the channel (the leak
    // checker would report it otherwise).
}

TEST(Channel, MovedEndsKeepTheirChannel) {
    auto [sender, receiver] = make_channel<int>();
    Sender<int> moved = std::move(sender);
    EXPECT_FALSE(sender.send(1));  // NOLINT(bugprone-use-after-move): a moved-from end is dead
    EXPECT_TRUE(moved.send(2));
    Receiver<int> moved_receiver = std::move(receiver);
    EXPECT_EQ(receiver.try_receive().error(), ReceiveFailure::Closed);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved_receiver.try_receive(), 2);
    EXPECT_EQ(moved_receiver.try_receive().error(), ReceiveFailure::Empty);
}

TEST(Channel, AssigningOverAnEndReleasesItsOldChannel) {
    auto [first_sender, first_receiver] = make_channel<int>();
    auto [second_sender, second_receiver] = make_channel<int>();
    first_sender = std::move(second_sender);
    EXPECT_EQ(first_receiver.try_receive().error(), ReceiveFailure::Closed);
    EXPECT_TRUE(first_sender.send(3));
    EXPECT_EQ(second_receiver.try_receive(), 3);

    // The way a newer discovery replaces an older one: the old sender's send fails.
    auto [old_sender, old_receiver] = make_channel<int>();
    auto [new_sender, new_receiver] = make_channel<int>();
    old_receiver = std::move(new_receiver);
    EXPECT_FALSE(old_sender.send(1));
    EXPECT_TRUE(new_sender.send(2));
    EXPECT_EQ(old_receiver.try_receive(), 2);
}

}  // namespace
}  // namespace kelvanto
