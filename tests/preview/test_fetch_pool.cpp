// The preview's download pool against a real HTTP server on 127.0.0.1.
#include "preview/fetch_pool.hpp"

#include <gtest/gtest.h>

#include <ImfRgbaFile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "image/decode_budget.hpp"
#include "render/picture_job.hpp"
#include "support/http_test_server.hpp"
#include "support/long_wait.hpp"
#include "support/picture_fixture.hpp"
#include "support/temp_dir.hpp"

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
        std::optional<Fetched> outcome;
        ASSERT_TRUE(wait_for([&] { return (outcome = pool.take(fetches[i])).has_value(); }));
        ASSERT_TRUE(outcome->picture.has_value()) << outcome->picture.error();
        EXPECT_EQ(outcome->picture->width, 8u) << i;  // the 8 x 8 picture, never enlarged
        EXPECT_EQ(outcome->picture->height, 8u) << i;
        EXPECT_EQ(outcome->source, (PixelSize{8, 8}));
    }
    EXPECT_EQ(server.requests("/shared.png"), 1);
}

// The pool reads local files too. A fetch decodes only what the preview counted:
// the file it identified (the name may lead elsewhere once the file is open) at
// the source size it counted; anything else is refused at the open or the
// header, nothing decoded, and reported as changed.
TEST(FetchPool, AFileIsDecodedOnlyAsItWasCounted) {
    testing::TempDir dir;
    dir.write("small.pgm", testing::make_pgm(20, 10, std::vector<std::uint8_t>(200, 0)));
    dir.write("large.pgm", testing::make_pgm(300, 200, std::vector<std::uint8_t>(60'000, 0)));
    const std::string small = picture_identity("small.pgm", dir.path()).value();
    const std::string large = picture_identity("large.pgm", dir.path()).value();
    FetchPool pool(DownloadSettings{}, 1);
    const auto fetched = [&](std::string identity, PixelSize counted) {
        FetchRequest request = due_now("large.pgm");
        request.base_folder = dir.path();
        request.identity = std::move(identity);
        request.counted = counted;
        auto fetch = pool.queue(std::move(request));
        EXPECT_TRUE(fetch.has_value());
        std::optional<Fetched> outcome;
        EXPECT_TRUE(wait_for([&] { return (outcome = pool.take(*fetch)).has_value(); }));
        return outcome.value_or(Fetched{std::unexpected("never ended"), std::nullopt});
    };
    const std::uint64_t served = decode_budget().served();
    const Fetched other_file = fetched(small, PixelSize{20, 10});
    EXPECT_TRUE(other_file.changed);
    ASSERT_FALSE(other_file.picture.has_value());
    EXPECT_EQ(other_file.picture.error(), "image large.pgm: the picture changed while it was read");
    EXPECT_EQ(other_file.source, std::nullopt);  // refused as it was opened
    const Fetched other_size = fetched(large, PixelSize{20, 10});
    EXPECT_TRUE(other_size.changed);
    EXPECT_EQ(other_size.source, (PixelSize{300, 200}));
    EXPECT_EQ(decode_budget().served(), served);

    const Fetched counted = fetched(large, PixelSize{300, 200});
    EXPECT_FALSE(counted.changed);
    ASSERT_TRUE(counted.picture.has_value()) << counted.picture.error();
    EXPECT_EQ(counted.picture->width, 300u);
    EXPECT_EQ(decode_budget().served(), served + 1);
}

// In a child process, as kelvanto-bin ends after its window closed: a picture
// arrived just before the preview closed, and its worker is decoding it. The
// decoder is OpenEXR's, whose thread pool is a static of the library, destroyed
// at exit. The child ends once wait_for_fetch_workers returns; after its statics
// are destroyed it waits for every thread it started. A worker still decoding
// then would run into the destroyed pool and bring a sanitizer report or a crash.
// Exit code 0 when nothing went wrong; 7 when a thread never ended, 8 when the
// picture was never decoded, 9 when the workers were not done within the wait.
namespace exit_after_workers {

std::ptrdiff_t threads_before = 0;

std::ptrdiff_t threads() { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); }

void wait_for_threads() {
    const auto end = std::chrono::steady_clock::now() + testing::LONG_WAIT;
    while (threads() > threads_before) {
        if (std::chrono::steady_clock::now() >= end) _exit(7);
        std::this_thread::sleep_for(10ms);
    }
}

// A large picture that compresses well: its decode takes a while, its file is small.
std::string large_exr() {
    const fs::path path = fs::temp_directory_path() / ("kelvanto-exit-" + std::to_string(::getpid()) + ".exr");
    {
        const int width = 3000, height = 3000;
        const std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * height, Imf::Rgba(0.5f, 0.5f, 0.5f, 1.0f));
        Imf::RgbaOutputFile file(path.c_str(), width, height, Imf::WRITE_RGBA);
        file.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(width));
        file.writePixels(height);
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    fs::remove(path);
    return bytes;
}

[[noreturn]] void run() {
    std::atexit(wait_for_threads);  // runs after the destructors of statics made from here on
    const std::string exr = large_exr();
    auto* server = new HttpTestServer([exr](const std::string&) { return HttpReply::ok(exr, "image/x-exr"); });
    threads_before = threads();
    {
        FetchPool pool(DownloadSettings{}, 1);
        if (!pool.queue(due_now(server->url("/large.exr")))) _exit(8);
        // The decode holds its share of the budget from its header on.
        if (!wait_for([] { return decode_budget().held() > 0; })) _exit(8);
    }  // closed while its worker decodes what arrived
    if (!wait_for_fetch_workers(testing::LONG_WAIT)) _exit(9);
    std::exit(0);
}

}  // namespace exit_after_workers

TEST(FetchPoolDeathTest, AProgramThatWaitsForItsWorkersEndsCleanly) {
    EXPECT_EXIT(exit_after_workers::run(), ::testing::ExitedWithCode(0), "");
}

// In a child process, as kelvanto-bin ends after its window closed: its worker is
// inside a call that cannot be stopped (stb_image decoding a large TGA, seconds
// here). Nothing that call touches is torn down at exit, so the program is not
// held for it: the wait returns while the call still runs, and the program ends
// cleanly. Exit code 0 when so; 8 when the decode never started, 9 when the wait
// gave up, 10 when the wait lasted until the call had ended.
namespace exit_during_unstoppable_call {

[[noreturn]] void run() {
    const std::string tga = testing::tga_runs(11585, 11585);
    auto* server = new HttpTestServer([tga](const std::string&) { return HttpReply::ok(tga, "image/x-tga"); });
    {
        FetchPool pool(DownloadSettings{}, 1);
        if (!pool.queue(due_now(server->url("/large.tga")))) _exit(8);
        if (!wait_for([] { return UnstoppableCall::under_way() > 0; })) _exit(8);
    }  // closed while its worker is inside the library's call
    if (!wait_for_fetch_workers(testing::LONG_WAIT)) _exit(9);
    if (UnstoppableCall::under_way() == 0) _exit(10);
    std::exit(0);
}

}  // namespace exit_during_unstoppable_call

TEST(FetchPoolDeathTest, AProgramDoesNotWaitForACallThatCannotStop) {
    EXPECT_EXIT(exit_during_unstoppable_call::run(), ::testing::ExitedWithCode(0), "");
}

// Only a worker's own call that cannot stop lets the program end without it: a
// worker waiting for a transfer is waited for, while another thread of the
// program is inside such a call.
TEST(FetchPool, AWorkerIsWaitedForWhateverOtherThreadsAreDoing) {
    HttpTestServer server([](const std::string&) { return HttpReply::stalled(); });
    std::optional<FetchPool> pool(std::in_place, DownloadSettings{}, 1);
    ASSERT_TRUE(pool->queue(due_now(server.url("/stalled.png"))).has_value());
    ASSERT_TRUE(wait_for([&] { return server.open_connections() == 1; }));
    std::atomic<bool> inside = false, leave = false;
    std::thread other([&] {
        const UnstoppableCall call;  // as a print's stb_image call on the main thread
        inside = true;
        while (!leave) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(wait_for([&] { return inside.load(); }));
    EXPECT_FALSE(wait_for_fetch_workers(200ms)) << "a worker downloading was taken for one inside a library's call";
    leave = true;
    other.join();
    pool.reset();  // gives the transfer up: the worker ends
    EXPECT_TRUE(wait_for_fetch_workers(testing::LONG_WAIT));
}

}  // namespace
}  // namespace kelvanto
