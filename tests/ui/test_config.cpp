// The settings record: reading its text, normal form, the written text, where the
// file lives, and saving and loading through real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "support/env_guard.hpp"
#include "support/read_count.hpp"
#include "support/temp_dir.hpp"
#include "ui/config.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Returns "<unreadable>" when the read fails, so a missing file makes any comparison with an
// expected text fail instead of matching an empty string.
std::string contents(const fs::path& path) {
    auto text = read_whole_file(path);
    return text ? *text : "<unreadable>";
}

// Every field but these two keeps the default of `AppConfig`, so the version stays 1 and
// `trusted_origins` stays empty.
AppConfig with(float width, std::optional<std::string> key) {
    AppConfig c;
    c.default_page_width_mm = width;
    c.last_printer_key = std::move(key);
    return c;
}

// ---------------------------------------------------------------------------------
// Reading the text

TEST(ConfigText, ValidTextsAndWhatTheyGive) {
    struct Case {
        std::string text;
        float width;
        std::optional<std::string> key;
    };
    // Widths are clamped into 40..120, so 200 gives 120 and 12.5 gives 40. The version is read,
    // even 4294967295, but the result is always 1. An array is read by position: version, width,
    // key, then one more element that is ignored.
    const std::vector<Case> cases = {
        {"{}", 80.0f, std::nullopt},
        {" \t\r\n{\"default_page_width_mm\": 58}\n ", 58.0f, std::nullopt},
        {R"({"default_page_width_mm": 200})", 120.0f, std::nullopt},
        {R"({"default_page_width_mm": 12.5})", 40.0f, std::nullopt},
        {R"({"default_page_width_mm": 1e39})", 40.0f, std::nullopt},  // infinity, then the lower bound
        {R"({"default_page_width_mm": -1e39})", 40.0f, std::nullopt},
        {R"({"default_page_width_mm": 72.5, "version": 4294967295})", 72.5f, std::nullopt},
        {R"({"version": 7, "last_printer_key": "usb:0416:5011"})", 80.0f, "usb:0416:5011"},
        {R"({"last_printer_key": "  usb:0416:5011  \n"})", 80.0f, "usb:0416:5011"},
        // Unicode white space is trimmed too: a no-break space and an ideographic space.
        {R"({"last_printer_key": "\u00a0serial:/dev/ttyUSB0\u3000"})", 80.0f, "serial:/dev/ttyUSB0"},
        {R"({"last_printer_key": "   "})", 80.0f, std::nullopt},
        {R"({"last_printer_key": null})", 80.0f, std::nullopt},
        {R"({"last_printer_key": "manual:"})", 80.0f, "manual:"},
        {R"({"trusted_origins": ["https://a.example", "https://b.example"], "default_page_width_mm": 90})",
         90.0f, std::nullopt},
        // Unknown keys are skipped whatever they hold; the known ones still apply.
        {R"({"theme": "dark", "window": {"w": [1, 2.5e3, true, null, {"x": "\ud83d\ude00"}]},)"
         R"( "default_page_width_mm": 100, "Version": "x"})",
         100.0f, std::nullopt},
        {"[]", 80.0f, std::nullopt},
        {"[2, 72.5]", 72.5f, std::nullopt},
        {R"([1, 58, "serial:/dev/rfcomm0", ["o"]])", 58.0f, "serial:/dev/rfcomm0"},
        {R"([1, 58, null])", 58.0f, std::nullopt},
    };
    // Whatever the text held, a parsed record comes back normalized: version 1 and no trusted
    // origins.
    for (const auto& c : cases) {
        const auto got = parse_config(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(got->version, 1u) << c.text;
        EXPECT_EQ(got->default_page_width_mm, c.width) << c.text;
        EXPECT_EQ(got->last_printer_key, c.key) << c.text;
        EXPECT_TRUE(got->trusted_origins.empty()) << c.text;
    }
}

TEST(ConfigText, InvalidTextsGiveNothing) {
    // The version must be a non-negative integer literal that fits in 32 bits, so 1.0, 1e0 and
    // 2^32 are refused. Any duplicate key, trailing text or comma, lone surrogate or invalid UTF-8
    // fails the whole text. An array record may not have a fifth element.
    const std::vector<std::string> cases = {
        "",
        "   ",
        R"({"version": -1, "default_page_width_mm": 58})",
        R"({"version": 1.0, "default_page_width_mm": 58})",
        R"({"version": 1e0})",
        R"({"version": 4294967296})",
        R"({"version": "1"})",
        R"({"version": null})",
        R"({"default_page_width_mm": "80"})",
        R"({"default_page_width_mm": null})",
        R"({"default_page_width_mm": 1e400})",  // beyond the double range
        R"({"last_printer_key": 5})",
        R"({"trusted_origins": null})",
        R"({"trusted_origins": "https://a.example"})",
        R"({"trusted_origins": [1]})",
        R"({"last_printer_key": "a", "last_printer_key": "b"})",
        R"({"version": 1, "default_page_width_mm": 58, "version": 1})",
        R"({"default_page_width_mm": 58} x)",
        R"({"default_page_width_mm": 58,})",
        R"({"default_page_width_mm" 58})",
        R"({"last_printer_key": "\ud800"})",
        R"({"unknown": [1, 2,]})",
        R"([1, 80, null, [], 5])",
        R"([1, 80, null, [], null])",
        R"("version")",
        "1",
        "true",
        "null",
        "\xEF\xBB\xBF{}",                      // a byte-order mark is no JSON white space
        "{\"last_printer_key\": \"caf\xE9\"}",  // Latin-1, not UTF-8
        "\x00\x01\x02\xff\xfe",
        std::string(100000, '['),
    };
    // The output is cut to 80 bytes so that the 100000-bracket case does not flood the failure
    // message.
    for (const auto& text : cases) EXPECT_EQ(parse_config(text), std::nullopt) << text.substr(0, 80);
}

TEST(ConfigText, NestingUpToTheLimitIsSkippedBeyondItRefused) {
    // The record's own object is the first of 128 levels.
    const auto nested = [](int depth) { return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    EXPECT_TRUE(parse_config(nested(127)).has_value());
    EXPECT_FALSE(parse_config(nested(128)).has_value());
}

// ---------------------------------------------------------------------------------
// Normal form

TEST(ConfigNormalize, EveryFieldIntoRange) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float width;
        float normal;
    };
    // An out-of-range finite width goes to the nearer bound: 39.99 gives 40 and 120.01 gives 120.
    // NaN and both infinities go to 40, not to the nearer bound.
    const std::vector<Case> widths = {{80.0f, 80.0f},   {40.0f, 40.0f},   {120.0f, 120.0f}, {39.99f, 40.0f},
                                      {120.01f, 120.0f}, {-5.0f, 40.0f},   {inf, 40.0f},     {-inf, 40.0f},
                                      {std::nanf(""), 40.0f}};
    for (const auto& c : widths) {
        AppConfig config = with(c.width, std::nullopt);
        // A wrong version and a non-empty origin list show that `normalize` resets them as well as
        // the width.
        config.version = 9;
        config.trusted_origins = {"https://a.example"};
        config.normalize();
        EXPECT_EQ(config.default_page_width_mm, c.normal) << c.width;
        EXPECT_EQ(config.version, 1u);
        EXPECT_TRUE(config.trusted_origins.empty());
    }
    AppConfig normal;
    normal.normalize();
    EXPECT_EQ(normal, AppConfig{});  // the defaults are already normal
}

TEST(ConfigNormalize, KeyTrimmedOrDropped) {
    struct Case {
        std::string key;
        std::optional<std::string> normal;
    };
    // Only leading and trailing white space is removed, so the inner space of "manual:
    // /dev/ttyUSB0" stays. A key that becomes empty is dropped to nullopt.
    const std::vector<Case> cases = {
        {"usb:0416:5011", "usb:0416:5011"},
        {"\t usb:0416:5011\r\n", "usb:0416:5011"},
        {"manual: /dev/ttyUSB0 ", "manual: /dev/ttyUSB0"},  // only the ends
        {"\xE2\x80\x83", std::nullopt},                       // an em space alone
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        AppConfig config = with(80.0f, c.key);
        config.normalize();
        EXPECT_EQ(config.last_printer_key, c.normal) << c.key;
    }
}

// ---------------------------------------------------------------------------------
// The written text

TEST(ConfigWrite, DefaultRecordIsFiveLinesWithoutFinalLineFeed) {
    // The exact layout: two-space indent, the width always written with a fraction (80.0), a
    // missing key written as null, and no line feed after the closing brace.
    EXPECT_EQ(config_to_pretty_json(AppConfig{}),
              "{\n"
              "  \"version\": 1,\n"
              "  \"default_page_width_mm\": 80.0,\n"
              "  \"last_printer_key\": null\n"
              "}");
}

TEST(ConfigWrite, NormalCopyIsWrittenAndTheCallersRecordKept) {
    // The key begins and ends with spaces, but its last non-space character is \x01, which is not
    // white space. Trimming therefore stops there and keeps the inner tab, which is then written
    // as \t.
    AppConfig config = with(150.0f, "  \"odd\\key\"\t\x01 ");
    config.version = 3;
    config.trusted_origins = {"https://a.example"};
    const AppConfig before = config;
    // The text comes from a normalized copy: version 3 becomes 1, the width 150 becomes 120, and
    // quotes, backslash, tab and \x01 are escaped.
    EXPECT_EQ(config_to_pretty_json(config),
              "{\n"
              "  \"version\": 1,\n"
              "  \"default_page_width_mm\": 120.0,\n"
              "  \"last_printer_key\": \"\\\"odd\\\\key\\\"\\t\\u0001\"\n"
              "}");
    // Serializing does not normalize the caller's record in place.
    EXPECT_EQ(config, before);
    // A width with a fraction is written as it is, 72.5, not rounded.
    EXPECT_NE(config_to_pretty_json(with(72.5f, std::nullopt)).find("\"default_page_width_mm\": 72.5,\n"),
              std::string::npos);
}

TEST(ConfigWrite, WrittenTextReadsBackAsTheNormalRecord) {
    // 57.9 and 40.1 stay in range and must be written with enough digits to read back as the same
    // float. 1000 clamps to 120, and the key with é, a newline and quotes has to survive the
    // escaping.
    for (const AppConfig& config : {AppConfig{}, with(57.9f, "usb:0416:5011"), with(1000.0f, " manual:COM3 "),
                                    with(40.1f, "serial:/dev/cu.Caf\xC3\xA9\n\"q\"")}) {
        AppConfig normal = config;
        normal.normalize();
        // The round trip gives the normalized record, not the original.
        EXPECT_EQ(parse_config(config_to_pretty_json(config)), normal) << config_to_pretty_json(config);
    }
}

// ---------------------------------------------------------------------------------
// Where the file lives

TEST(ConfigPath, FromTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string path;
    };
    // XDG_CONFIG_HOME is used verbatim when set, even when it is relative, untrimmed or not UTF-8.
    // Only when it is unset does HOME decide, with a trailing slash collapsed. With neither
    // variable the path is "./kelvanto/config.json".
    const std::vector<Case> cases = {
        {"/tmp/xdg", "/home/ann", "/tmp/xdg/kelvanto/config.json"},  // HOME is not consulted
        {"", "/home/ann", "kelvanto/config.json"},                   // empty: relative to the working folder
        {"rel/dir", nullptr, "rel/dir/kelvanto/config.json"},
        {" /untrimmed ", nullptr, " /untrimmed /kelvanto/config.json"},
        {nullptr, "/home/ann", "/home/ann/.config/kelvanto/config.json"},
        {nullptr, "/home/ann/", "/home/ann/.config/kelvanto/config.json"},
        {nullptr, nullptr, "./kelvanto/config.json"},
        {"/tmp/\xff\xfe", nullptr, "/tmp/\xff\xfe/kelvanto/config.json"},  // raw bytes, not UTF-8
    };
    for (const auto& c : cases) {
        // A null value stands for an unset variable, as the failure message on the next line
        // shows.
        const EnvGuard env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
        // `native()` is compared so that raw bytes such as \xff are checked exactly.
        EXPECT_EQ(config_path().native(), c.path) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

// ---------------------------------------------------------------------------------
// Saving and loading through files

class ConfigFile : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so `dir` must come before `env` and `file`,
    // which both use its path.
    TempDir dir;
    EnvGuard env{{"XDG_CONFIG_HOME", dir.path().c_str()}};
    fs::path file = dir.path() / "kelvanto" / "config.json";

    void put(std::string_view text) const { dir.write("kelvanto/config.json", text); }
};

TEST_F(ConfigFile, NoFileGivesTheDefaults) {
    const AppConfig config = load_config();
    EXPECT_EQ(config, AppConfig{});
    EXPECT_EQ(config.version, 1u);
    EXPECT_EQ(config.default_page_width_mm, 80.0f);
    EXPECT_EQ(config.last_printer_key, std::nullopt);
    // Loading without a file must not create the settings folder.
    EXPECT_FALSE(fs::exists(dir.path() / "kelvanto"));  // loading creates nothing
}

TEST_F(ConfigFile, SaveCreatesTheFoldersAndLoadReadsItBack) {
    AppConfig config = with(150.0f, " usb:0416:5011 ");
    config.trusted_origins = {"https://a.example"};
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(contents(file), config_to_pretty_json(config));
    // `trusted_origins` is never written, even when the record holds some.
    EXPECT_EQ(contents(file).find("trusted_origins"), std::string::npos);
    EXPECT_EQ(load_config(), with(120.0f, "usb:0416:5011"));
    // The folder holds only config.json, so the save left no temporary file beside it.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(file.parent_path()), {}), std::vector<fs::path>{file});
}

TEST_F(ConfigFile, SaveCreatesEveryMissingAncestor) {
    const fs::path base = dir.path() / "a" / "b";
    // This guard overrides the fixture's variable for the rest of the test. Neither a nor b exists
    // yet.
    const EnvGuard deeper{{"XDG_CONFIG_HOME", base.c_str()}};
    ASSERT_TRUE(save_config(with(58.0f, "manual:COM3")));
    EXPECT_EQ(load_config(), with(58.0f, "manual:COM3"));
    EXPECT_TRUE(fs::is_regular_file(base / "kelvanto" / "config.json"));
}

TEST_F(ConfigFile, UnusableFilesGiveTheDefaults) {
    // The cases are a negative version, an overlong UTF-8 encoding, a PNG header whose length is
    // given explicitly because of its NUL bytes, 4 MiB of '{', and a duplicate key.
    const std::vector<std::string> cases = {
        R"({"version": -1, "default_page_width_mm": 58, "last_printer_key": "usb:0416:5011"})",
        "{\"last_printer_key\": \"\xC0\xAF\"}",
        std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
        std::string(1 << 22, '{'),
        R"({"default_page_width_mm": 58, "default_page_width_mm": 60})",
    };
    for (const auto& text : cases) {
        put(text);
        EXPECT_EQ(load_config(), AppConfig{}) << text.substr(0, 40);
    }
    // A valid record padded far past any settings file's size, and an endless
    // device in its place: not read whole, the defaults at once.
    put(R"({"default_page_width_mm": 58})" + std::string(2 << 20, ' '));
    EXPECT_EQ(load_config(), AppConfig{});
    fs::remove(file);
    // /dev/zero never ends, so reading it whole would never finish.
    fs::create_symlink("/dev/zero", file);
    const auto read = testing::bytes_read_by([] { EXPECT_EQ(load_config(), AppConfig{}); });
    // If the bytes read could not be measured, the bound below cannot be checked.
    ASSERT_TRUE(read.has_value());
    // 2u << 20 is 2097152 bytes.
    EXPECT_LE(*read, 2u << 20);  // no more than the settings file's bound, and a little
    fs::remove(file);
    // A folder with the file's name must also fall back to the defaults, not fail.
    fs::create_directory(file);  // a folder where the file should be
    EXPECT_EQ(load_config(), AppConfig{});
}

TEST_F(ConfigFile, AFileInTheWayOfTheFolderIsTheErrorAndNothingIsWritten) {
    dir.write("kelvanto", "not a folder");
    // Errors read "message (os error N)". A file named kelvanto blocks the folder, giving errno
    // 17.
    EXPECT_EQ(save_config(AppConfig{}), std::unexpected(std::string("File exists (os error 17)")));
    EXPECT_EQ(contents(dir.path() / "kelvanto"), "not a folder");

    // Deeper: a file stands where an ancestor folder should be.
    const EnvGuard deeper{{"XDG_CONFIG_HOME", (dir.path() / "kelvanto" / "sub").c_str()}};
    // With the file as an ancestor of the path, creating the folders fails with errno 20 instead.
    EXPECT_EQ(save_config(AppConfig{}), std::unexpected(std::string("Not a directory (os error 20)")));
    EXPECT_EQ(contents(dir.path() / "kelvanto"), "not a folder");
}

TEST_F(ConfigFile, AFailedWriteLeavesThePreviousFileWhole) {
    ASSERT_TRUE(save_config(with(58.0f, "usb:0416:5011")));
    const std::string before = contents(file);

    // A file size limit makes the write fail halfway, as a full disk would.
    rlimit old{};
    // The old limit is kept so that it can be restored right after the save.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
    // process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 32 bytes is less than any pretty record, whose fixed lines alone are longer, so the write
    // fails partway.
    small.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto saved = save_config(with(90.0f, "serial:/dev/a-rather-long-device-name-that-does-not-fit"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    // errno 27, file too large, is passed up as the save's error.
    EXPECT_EQ(saved, std::unexpected(std::string("File too large (os error 27)")));
    EXPECT_EQ(contents(file), before);
    EXPECT_EQ(load_config(), with(58.0f, "usb:0416:5011"));
    // The partly written new file is gone too.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(file.parent_path()), {}), std::vector<fs::path>{file});
}

TEST_F(ConfigFile, SaveKeepsALinkedFileAndItsPermissions) {
    const fs::path real = dir.write("dotfiles/kelvanto.json", "{}");
    fs::create_directories(file.parent_path());
    // The link target is relative to the link's own folder.
    fs::create_symlink("../dotfiles/kelvanto.json", file);
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(save_config(with(58.0f, "usb:0416:5011")));
    // Saving writes through the link: the link stays a link, and the target keeps its 0600
    // permissions.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(contents(real), config_to_pretty_json(with(58.0f, "usb:0416:5011")));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_config(), with(58.0f, "usb:0416:5011"));
}

TEST_F(ConfigFile, AnEmptyVariableMeansTheWorkingFolder) {
    const fs::path old_cwd = fs::current_path();
    // With an empty variable the path is relative, so the working folder is moved into the
    // temporary folder. The file then lands at the fixture's `file`.
    fs::current_path(dir.path());
    {
        const EnvGuard empty{{"XDG_CONFIG_HOME", ""}};
        const auto saved = save_config(with(58.0f, std::nullopt));
        const AppConfig loaded = load_config();
        // The working folder is restored before any expectation, so a failure does not leave the
        // process inside the temporary folder.
        fs::current_path(old_cwd);
        EXPECT_TRUE(saved);
        EXPECT_EQ(loaded, with(58.0f, std::nullopt));
    }
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(ConfigFile, LastSaveWinsForEveryField) {
    // Both copies start from the defaults, since no file exists yet.
    AppConfig designer_copy = load_config();
    AppConfig print_copy = load_config();
    print_copy.last_printer_key = "usb:0416:5011";
    ASSERT_TRUE(save_config(print_copy));
    designer_copy.default_page_width_mm = 58.0f;
    // `save_config` writes the whole record without merging, so this save's nullopt key replaces
    // the key saved just before.
    ASSERT_TRUE(save_config(designer_copy));
    EXPECT_EQ(load_config(), with(58.0f, std::nullopt));
}

}  // namespace
}  // namespace kelvanto
