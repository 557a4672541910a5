// The preview's download pool against a real HTTP server on 127.0.0.1.
#include "preview/fetch_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/long_wait.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpTestServer;

std::string fixture_png() {
    std::ifstream in(fs::path(KELVANTO_SOURCE_DIR) / "tests/fixtures/images/quadrants.png", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <typename Done>
bool wait_for(Done done) {
    const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

FetchRequest due_now(std::string source, ImageWidth width = image_width::Natural{}) {
    return FetchRequest{std::move(source), width, 576, std::chrono::steady_clock::now()};
}

// Without being given up, the transfer would hold its connection for ten minutes:
// the server stalls, and the limits allow it.
TEST(FetchPool, ClosingGivesUpTheTransfersUnderWay) {
    HttpTestServer server([](const std::string&) { return HttpReply::stalled(); });
    DownloadSettings patient;
    patient.stall_timeout = 600s;
    patient.transfer_timeout = 600s;
    std::optional<FetchPool> pool(std::in_place, patient, 4);
    std::vector<FetchHandle> fetches;
    for (const char* path : {"/a.png", "/b.png"}) {
        auto fetch = pool->queue(due_now(server.url(path)));
        ASSERT_TRUE(fetch.has_value()) << fetch.error();
        fetches.push_back(*fetch);
    }
    ASSERT_TRUE(wait_for([&] { return server.open_connections() == 2; }));
    pool.reset();
    EXPECT_TRUE(wait_for([&] { return server.open_connections() == 0; })) << "a closed pool's transfer ran on";
}

// The server holds its answer until the test lets it go: a worker that did not
// share the first one's transfer would have sent a request of its own by then.
TEST(FetchPool, WorkersWantingOneUrlShareOneTransfer) {
    const std::string png = fixture_png();
    HttpTestServer server([&](const std::string&) { return HttpReply::held(HttpReply::ok(png, "image/png")); });
    FetchPool pool(DownloadSettings{}, 4);
    const std::string url = server.url("/shared.png");
    std::vector<FetchHandle> fetches;
    for (const std::uint8_t percent : {10, 20, 30, 40}) {
        auto fetch = pool.queue(due_now(url, image_width::Percent{percent}));
        ASSERT_TRUE(fetch.has_value()) << fetch.error();
        fetches.push_back(*fetch);
    }
    ASSERT_TRUE(wait_for([&] { return server.requests("/shared.png") >= 1; }));
    std::this_thread::sleep_for(500ms);  // room for the other three to ask
    EXPECT_EQ(server.requests("/shared.png"), 1);
    server.release();

    for (std::size_t i = 0; i < fetches.size(); ++i) {
        std::optional<FetchOutcome> outcome;
        ASSERT_TRUE(wait_for([&] { return (outcome = pool.take(fetches[i])).has_value(); }));
        ASSERT_TRUE(outcome->has_value()) << outcome->error();
        EXPECT_EQ((*outcome)->width, 8u) << i;  // the 8 x 8 picture, never enlarged
        EXPECT_EQ((*outcome)->height, 8u) << i;
    }
    EXPECT_EQ(server.requests("/shared.png"), 1);
}

}  // namespace
}  // namespace kelvanto
