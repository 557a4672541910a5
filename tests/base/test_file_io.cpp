// read_regular_file: a regular file read whole up to its bound, anything else
// refused. replace_file: only a regular file is replaced (through a symbolic link
// too), and a write past the file-size limit fails as an error, leaving nothing
// behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "support/temp_dir.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contents(const fs::path& file) { return testing::file_text(file); }

// The names in `folder` that a replacement would have left (".NAME.tmp-...").
int temporary_files(const fs::path& folder) {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++found;
    }
    return found;
}

// The bound against files of a few sizes, around it and at the ends of size_t; the
// larger ones take more than one read.
TEST(ReadRegularFile, ReadsAFileUpToItsBoundAndRefusesOneOverIt) {
    struct Case {
        std::size_t size;
        std::size_t bound;
        bool read;
    };
    const Case cases[] = {
        {0, 0, true},
        {5, 5, true},
        {5, 4, false},
        {5, SIZE_MAX, true},
        {5, SIZE_MAX - 1, true},
        {200000, SIZE_MAX, true},
        {200000, 200000, true},
        {200000, 199999, false},
        {200000, 0, false},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, bound " + std::to_string(c.bound));
        std::string bytes(c.size, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
        const fs::path file = dir.write("file", bytes);
        const auto got = read_regular_file(file, c.bound);
        if (c.read) {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == bytes);  // not printed: 200 kB of bytes
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), FileReadError(FileRefusal::TooLarge));
        }
    }
}

TEST(ReadRegularFile, AFolderAndAPipeAreNotRead) {
    const TempDir dir;
    const auto folder = read_regular_file(dir.path(), SIZE_MAX);
    ASSERT_FALSE(folder.has_value());
    ASSERT_TRUE(std::holds_alternative<IoError>(folder.error()));
    EXPECT_EQ(std::get<IoError>(folder.error()).code, EISDIR);

    // A FIFO without a writer: refused at once, never waited on.
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto pipe = read_regular_file(fifo, SIZE_MAX);
    ASSERT_FALSE(pipe.has_value());
    EXPECT_EQ(pipe.error(), FileReadError(FileRefusal::NotARegularFile));
}

TEST(ReplaceFile, ReplacesARegularFileAndWritesThroughALinkToOne) {
    const TempDir dir;
    const fs::path real = dir.write("settings.json", "old");
    ASSERT_TRUE(replace_file(real, "new").has_value());
    EXPECT_EQ(contents(real), "new");

    // A file kept elsewhere and linked to stays one file: the link stays a link.
    const fs::path link = dir.path() / "link.json";
    fs::create_symlink(real, link);
    ASSERT_TRUE(replace_file(link, "through the link").has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(real), "through the link");

    // A link whose file does not exist yet makes it.
    const fs::path dangling = dir.path() / "dangling.json";
    fs::create_symlink(dir.path() / "made.json", dangling);
    ASSERT_TRUE(replace_file(dangling, "made").has_value());
    EXPECT_EQ(contents(dir.path() / "made.json"), "made");
    EXPECT_EQ(temporary_files(dir.path()), 0);
}

TEST(ReplaceFile, AnythingButARegularFileIsRefusedAndLeftAsItWas) {
    const TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path to_fifo = dir.path() / "to-pipe.pos";
    fs::create_symlink(fifo, to_fifo);
    fs::create_directory(dir.path() / "folder");
    const auto refusal = [](const fs::path& path) {
        return R"(Custom { kind: InvalidInput, error: ")" + path.string() + R"( is not a regular file" })";
    };
    struct Case {
        fs::path path;
        std::string debug;
    };
    std::vector<Case> cases{
        {fifo, refusal(fifo)},
        {to_fifo, refusal(fifo)},
        {dir.path() / "folder", R"(Os { code: 21, kind: IsADirectory, message: "Is a directory" })"},
    };
    // A settings file that links to a device (as root, the device may be made here:
    // a twin of /dev/zero, so that no device of the system is at stake).
    const fs::path device = dir.path() / "zero";
    const fs::path to_device = dir.path() / "config.json";
    const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    if (have_device) {
        fs::create_symlink(device, to_device);
        cases.push_back({to_device, refusal(device)});
        cases.push_back({device, refusal(device)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto written = replace_file(c.path, "bytes");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(debug_string(written.error()), c.debug);
    }
    EXPECT_EQ(to_string(replace_file(fifo, "x").error()), fifo.string() + " is not a regular file");
    // Nothing was put in their place, and no new file was left beside them.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(to_fifo));
    if (have_device) {
        EXPECT_TRUE(fs::is_character_file(device));
        EXPECT_TRUE(fs::is_symlink(to_device));
    }
    EXPECT_EQ(temporary_files(dir.path()), 0);
}

// In a child process: with SIGXFSZ ignored (as kelvanto-bin runs) and a file-size
// limit of 8 KiB, replaces `file` (holding "old") with 20,000 bytes. Exit code 0
// when that failed with EFBIG, the old file stayed and no new file was left.
[[noreturn]] void write_past_the_file_size_limit(const fs::path& file) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 8192;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    const auto written = replace_file(file, std::string(20000, 'x'));
    const bool efbig = !written.has_value() && written.error().code == EFBIG;
    std::_Exit(efbig && contents(file) == "old" && temporary_files(file.parent_path()) == 0 ? 0 : 1);
}

TEST(ReplaceFileDeathTest, PastTheFileSizeLimitTheWriteFailsAndLeavesNothing) {
    const TempDir dir;
    const fs::path file = dir.write("doc.pos", "old");
    EXPECT_EXIT(write_past_the_file_size_limit(file), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvanto
