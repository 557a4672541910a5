#include "image/decode_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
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

// Requests on threads of their own; each records its name once it holds (or '!' once refused).
class Requests {
public:
    explicit Requests(DecodeBudget& budget) : budget_(budget) {}
    // Everything taken is given back, also what is served from now on, so that
    // a test that failed early leaves no request waiting for room.
    ~Requests() {
        {
            const std::lock_guard guard(lock_);
            ending_ = true;
            holds_.clear();
        }
        for (auto& t : threads_) t.join();
    }
    void start(std::uint64_t bytes, char name, DecodeControl control = {}) {
        threads_.emplace_back([this, bytes, name, control] {
            auto hold = budget_.hold(bytes, control);
            const std::lock_guard guard(lock_);
            granted_.push_back(hold.has_value() ? name : '!');
            if (!ending_) holds_.push_back(std::move(hold).value_or(DecodeBudget::Hold()));
        });
    }
    std::vector<char> granted() {
        const std::lock_guard guard(lock_);
        return granted_;
    }
    // Ends every share taken so far.
    void release() {
        const std::lock_guard guard(lock_);
        holds_.clear();
    }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    DecodeBudget& budget_;
    std::mutex lock_;
    std::vector<char> granted_;
    std::vector<DecodeBudget::Hold> holds_;
    std::vector<std::thread> threads_;
    bool ending_ = false;
};

TEST(DecodeBudget, ARequestThatFitsIsServedAtOnceWhileALargerOneWaits) {
    DecodeBudget budget(100);
    auto first = budget.hold(60);
    ASSERT_TRUE(first.has_value()) << first.error();
    Requests requests(budget);
    // B cannot fit beside the first hold and waits; C fits in what is free and
    // is served at once, though B came first.
    requests.start(50, 'B');
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    requests.start(30, 'C');
    ASSERT_TRUE(eventually([&] { return requests.granted() == std::vector<char>{'C'}; }));
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(budget.held(), 90u);
    *first = DecodeBudget::Hold();  // the first decode ends: B fits beside C
    ASSERT_TRUE(eventually([&] { return requests.granted() == std::vector<char>{'C', 'B'}; }));
    EXPECT_EQ(budget.held(), 80u);
    requests.release();
    requests.join();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.peak(), 90u);
}

TEST(DecodeBudget, ALargeRequestPassedOftenEnoughIsServedBeforeLaterBackgroundOnes) {
    DecodeBudget budget(100);
    const DecodeControl background{.admit = {}, .cancelled = {}, .background = true};
    auto first = budget.hold(60, background);
    ASSERT_TRUE(first.has_value());
    Requests requests(budget);
    requests.start(80, 'L', background);
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    // Small background requests pass it while it waits, each taking and giving
    // back its share, until it has been passed often enough.
    for (unsigned i = 0; i < DecodeBudget::STARVING_AFTER_PASSES; ++i) {
        auto small = budget.hold(30, background);
        ASSERT_TRUE(small.has_value()) << i;
    }
    // Now a background request that fits in what is free waits behind it...
    requests.start(30, 'S', background);
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    // ...while one of a window's own thread still passes it.
    auto window = budget.hold(30);
    ASSERT_TRUE(window.has_value());
    *window = DecodeBudget::Hold();
    EXPECT_TRUE(requests.granted().empty());
    // Room for L, and not beside it for S: whichever is served first is served
    // alone, however the threads are scheduled.
    *first = DecodeBudget::Hold();
    ASSERT_TRUE(eventually([&] { return requests.granted().size() == 1; }));
    EXPECT_EQ(requests.granted(), std::vector<char>{'L'});
    EXPECT_EQ(budget.waiting(), 1u);
    requests.release();
    ASSERT_TRUE(eventually([&] { return requests.granted().size() == 2; }));
    EXPECT_EQ(requests.granted(), (std::vector<char>{'L', 'S'}));
}

// A window's or a print's request that waits keeps its room from the preview's
// workers from the start, those that came after it and those waiting before it.
TEST(DecodeBudget, AWaitingForegroundRequestKeepsItsRoomFromBackgroundOnes) {
    DecodeBudget budget(100);
    const DecodeControl background{.admit = {}, .cancelled = {}, .background = true};
    Requests requests(budget);  // ends after `first`, which its requests may wait for
    auto first = budget.hold(60, background);
    ASSERT_TRUE(first.has_value());
    requests.start(70, 'E', background);  // waiting before the print came
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    requests.start(50, 'P');  // the print: does not fit beside the first
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
    // A later background request that would fit in what is free waits too.
    requests.start(30, 'L', background);
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 3; }));
    EXPECT_TRUE(requests.granted().empty());
    EXPECT_EQ(budget.held(), 60u);
    // Once the first decode ends, the print is served, and beside it only what
    // fits in the rest: L, not E.
    *first = DecodeBudget::Hold();
    ASSERT_TRUE(eventually([&] { return requests.granted().size() == 2; }));
    auto granted = requests.granted();
    std::ranges::sort(granted);
    EXPECT_EQ(granted, (std::vector<char>{'L', 'P'}));
    EXPECT_EQ(budget.waiting(), 1u);
    requests.release();
    ASSERT_TRUE(eventually([&] { return requests.granted().size() == 3; }));
    EXPECT_EQ(requests.granted().back(), 'E');
}

// A `cancelled` that throws leaves the budget as if the request had never come:
// nothing waits, nothing is held, and a later request is served.
TEST(DecodeBudget, ACancelThatThrowsLeavesNoWaiterBehind) {
    DecodeBudget budget(100);
    auto first = budget.hold(60);
    ASSERT_TRUE(first.has_value());
    std::atomic<int> asked = 0;
    const DecodeControl throwing{.admit = {}, .cancelled = [&]() -> bool {
                                     if (++asked > 1) throw std::runtime_error("the host went away");
                                     return false;
                                 }, .background = true};
    EXPECT_THROW((void)budget.hold(50, throwing), std::runtime_error);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.held(), 60u);
    *first = DecodeBudget::Hold();
    auto later = budget.hold(90);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(budget.held(), 90u);
}

TEST(DecodeBudget, AWaitGivenUpEndsWithoutHoldingAndLetsOthersPass) {
    DecodeBudget budget(100);
    auto first = budget.hold(60);
    ASSERT_TRUE(first.has_value());
    std::atomic<bool> give_up = false;
    Requests requests(budget);
    const DecodeControl cancellable{.admit = {}, .cancelled = [&] { return give_up.load(); }, .background = true};
    requests.start(50, 'W', cancellable);
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    give_up = true;  // nothing is given back: only the cancel ends the wait
    ASSERT_TRUE(eventually([&] { return requests.granted() == std::vector<char>{'!'}; }));
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.held(), 60u);
    // A decode given up before it asks holds nothing either.
    const auto late = budget.hold(10, cancellable);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), DECODE_CANCELLED);
}

TEST(DecodeBudget, ARequestThatCouldNeverFitFailsAtOnce) {
    constexpr std::uint64_t MiB = 1u << 20;
    DecodeBudget budget(100 * MiB);
    auto held = budget.hold(100 * MiB);
    ASSERT_TRUE(held.has_value());
    // Refused without waiting for the hold above, which never ends in this
    // test; the need is rounded up, so it never reads as fitting.
    const auto refused = budget.hold(100 * MiB + 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "the picture needs 101 MiB of memory to decode, more than the 100 MiB that pictures may use at once; "
              "use a smaller picture");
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
                          }, .control = {}};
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

TEST(DecodeBudget, TheControlSeesTheSizeFirstAndMayRefuseIt) {
    DecodeBudget budget(1000);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    DecodeRequest request{.budget = &budget, .output_bytes = {}, .control = {}};
    request.control.admit = [&](std::uint32_t w, std::uint32_t h) -> std::optional<std::string> {
        seen.emplace_back(w, h);
        if (w * h > 50) return "too many pixels for this job";
        return std::nullopt;
    };
    EXPECT_EQ(hold_for_decode(request, 10, 6, 1, 1, 0).error(), "too many pixels for this job");
    EXPECT_EQ(budget.held(), 0u);
    auto fits = hold_for_decode(request, 5, 6, 1, 1, 0);
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 6}, {5, 6}}));
    // A size that may not be decoded at all never reaches it.
    (void)hold_for_decode(request, 0, 6, 1, 1, 0);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(DecodeBudget, TheProcessBudgetHoldsOnePictureAtTheLimitAndItsBuffers) {
    EXPECT_EQ(&decode_budget(), &decode_budget());
    EXPECT_EQ(decode_budget().capacity(), IMAGE_DECODE_LIMIT + IMAGE_DECODE_LIMIT / 8);
}

}  // namespace
}  // namespace kelvanto
