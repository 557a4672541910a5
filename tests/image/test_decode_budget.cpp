#include "image/decode_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "image/image_formats.hpp"
#include "support/long_wait.hpp"

namespace kelvanto {
namespace {

// Waits (up to the long bound that only a broken build reaches) until `ready`.
template <typename Ready>
bool eventually(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(DecodeBudget, ARequestWaitsForRoomAndRequestsAreServedInOrder) {
    DecodeBudget budget(100);
    auto first = budget.hold(90);
    ASSERT_TRUE(first.has_value()) << first.error();
    std::mutex lock;
    std::vector<char> granted;
    auto request = [&](std::uint64_t bytes, char name) {
        return std::thread([&, bytes, name] {
            auto hold = budget.hold(bytes);
            const std::lock_guard guard(lock);
            granted.push_back(hold.has_value() ? name : '!');
        });
    };
    // B cannot fit beside the first hold; C could, but came after B, so it
    // waits too: a stream of small requests never keeps a large one out.
    std::thread b = request(50, 'B');
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    std::thread c = request(5, 'C');
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    EXPECT_EQ(budget.held(), 90u);
    {
        const std::lock_guard guard(lock);
        EXPECT_TRUE(granted.empty());
    }
    *first = DecodeBudget::Hold();  // the first decode ends
    b.join();
    c.join();
    std::ranges::sort(granted);
    EXPECT_EQ(granted, (std::vector<char>{'B', 'C'}));
    EXPECT_EQ(budget.held(), 0u);  // both shares ended with their threads
    EXPECT_EQ(budget.peak(), 90u);
}

TEST(DecodeBudget, ARequestThatCouldNeverFitFailsAtOnce) {
    DecodeBudget budget(100);
    auto held = budget.hold(100);
    ASSERT_TRUE(held.has_value());
    // Refused without waiting for the hold above, which never ends in this test.
    const auto refused = budget.hold(101);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "decoding the picture needs 101 bytes, more than the 100 bytes that decodes may hold at once");
}

TEST(DecodeBudget, CopiesOfAShareGiveItBackOnce) {
    DecodeBudget budget(100);
    {
        auto hold = budget.hold(40);
        ASSERT_TRUE(hold.has_value());
        const DecodeBudget::Hold copy = *hold;
        EXPECT_EQ(copy.bytes(), 40u);
        *hold = DecodeBudget::Hold();
        EXPECT_EQ(budget.held(), 40u);
    }
    EXPECT_EQ(budget.held(), 0u);
}

TEST(DecodeBudget, ADecodeTakesItsPixelsLibraryAndOutputAndRefusesFirst) {
    DecodeBudget budget(1000);
    DecodeRequest request{.budget = &budget, .output_bytes = [](std::uint32_t w, std::uint32_t h) {
                              return std::uint64_t{w} * h / 4;
                          }};
    auto hold = hold_for_decode(request, 10, 8, 3, 2, 7);
    ASSERT_TRUE(hold.has_value()) << hold.error();
    EXPECT_EQ(hold->bytes(), 10u * 8 * 3 * 2 + 7 + 20);
    auto rows = hold_for_decode(request, 10, 8, 3, 2, 7, false);  // pixels walked row by row
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->bytes(), 7u + 20);
    // What may not be decoded at all is refused before the budget is asked.
    EXPECT_EQ(hold_for_decode(request, 0, 8, 3, 2, 7).error(), "the picture has no pixels");
    EXPECT_TRUE(hold_for_decode(request, 1u << 20, 1u << 20, 4, 1, 0).error().ends_with("exceeds the decoding limit of 536870912 bytes"));
    EXPECT_EQ(budget.held(), 480u + 27 + 27);
}

TEST(DecodeBudget, TheProcessBudgetHoldsOnePictureAtTheLimitAndItsBuffers) {
    EXPECT_EQ(&decode_budget(), &decode_budget());
    EXPECT_EQ(decode_budget().capacity(), IMAGE_DECODE_LIMIT + IMAGE_DECODE_LIMIT / 8);
}

}  // namespace
}  // namespace kelvanto
