/*
 * Tests reading, loading and writing of PosFile documents: a JSON object, or a three-element
 * array, holding a version, a metadata record and a template body. PosFile::deserialize turns text
 * into a document or a JsonError with message, line and column. load_pos_file adds file checks, a
 * byte-order-mark skip and a version check on top of it. to_pretty_json and to_compact_json write
 * documents back. Tables pin exact error texts, positions and output bytes, and seeded random
 * documents and mangled inputs check round trips and error positions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>

#include "base/io_error.hpp"
#include "support/temp_dir.hpp"
#include "template/document.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using testing::TempDir;

// Only the required width and a codepage are set, so tests can switch optional members on and see
// exactly which keys appear.
PosFile sample_document() {
    PosFile doc;
    doc.metadata.page_width_mm = 80.0f;
    doc.metadata.codepage = "CP437";
    doc.body = "# Receipt\nTotal: ${Total}";
    return doc;
}

// ---------------------------------------------------------------------------------
// Reading

TEST(PosFileRead, ObjectFormInAnyOrderWithUnknownKeysSkipped) {
    // Leading and trailing JSON whitespace is accepted, members come in any order, and unknown
    // keys are skipped whatever their value, including nested arrays, objects and null.
    const auto doc = PosFile::deserialize(
        " \t\r\n{\"body\": \"x\\ny\", \"extra\": {\"a\": [1, -2.5e3, true, false, null, \"s\", {}, []]},\n"
        "  \"metadata\": {\"codepage\": \"CP437\", \"page_width_mm\": 57.5, \"chars_per_line\": 42,"
        " \"title\": \"Caf\\u00e9\", \"more\": null},\n"
        "  \"version\": 1}\n ");
    ASSERT_TRUE(doc) << to_string(doc.error());
    EXPECT_EQ(doc->version, 1u);
    EXPECT_EQ(doc->body, "x\ny");
    EXPECT_EQ(doc->metadata.title, "Caf\xC3\xA9");
    EXPECT_EQ(doc->metadata.page_width_mm, 57.5f);
    EXPECT_EQ(doc->metadata.chars_per_line, 42u);
    EXPECT_EQ(doc->metadata.codepage, "CP437");
}

TEST(PosFileRead, ArrayFormsOfDocumentAndMetadata) {
    // The array form is positional: [version, [title, page_width_mm, chars_per_line, codepage],
    // body], with null for an absent optional.
    const auto doc = PosFile::deserialize(R"([1, ["T", 58, null, "CP437"], "body"])");
    ASSERT_TRUE(doc) << to_string(doc.error());
    EXPECT_EQ(doc->metadata.title, "T");
    EXPECT_EQ(doc->metadata.page_width_mm, 58.0f);
    EXPECT_EQ(doc->metadata.chars_per_line, std::nullopt);
    EXPECT_EQ(doc->metadata.codepage, "CP437");
    EXPECT_EQ(doc->body, "body");

    // The two forms mix freely: an object document may hold array metadata.
    const auto mixed = PosFile::deserialize(R"({"version":1,"metadata":[null,80,32,null],"body":""})");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->metadata.chars_per_line, 32u);
}

TEST(PosFileRead, NullAndAbsentOptionalMembersAreAlike) {
    const auto absent = PosFile::deserialize(R"({"version":1,"metadata":{"page_width_mm":58},"body":""})");
    const auto null = PosFile::deserialize(
        R"({"version":1,"metadata":{"title":null,"page_width_mm":58,"chars_per_line":null,"codepage":null},"body":""})");
    ASSERT_TRUE(absent);
    ASSERT_TRUE(null);
    EXPECT_EQ(*absent, *null);
    EXPECT_EQ(absent->metadata.title, std::nullopt);
    EXPECT_EQ(absent->metadata.codepage, std::nullopt);
}

TEST(PosFileRead, MemberValues) {
    struct Case {
        std::string width;
        float expected;
    };
    // 1e-400 underflows to +0 while -0 keeps its sign, and integers past the 64-bit ranges still
    // read as floats rather than failing.
    const Case widths[] = {
        {"80", 80.0f},       {"57.5", 57.5f}, {"1e2", 100.0f},          {"-0", -0.0f},  {"0.1", 0.1f},
        {"1e-400", 0.0f},    {"1E+1", 10.0f}, {"18446744073709551616", 18446744073709551616.0f},
        {"-9223372036854775808", -9223372036854775808.0f},
        {"16777217", 16777216.0f},  // an integer rounds once, straight to the nearest float
    };
    for (const auto& c : widths) {
        const auto doc =
            PosFile::deserialize(R"({"version":1,"metadata":{"page_width_mm":)" + c.width + R"(},"body":""})");
        ASSERT_TRUE(doc) << c.width << ": " << to_string(doc.error());
        EXPECT_EQ(doc->metadata.page_width_mm, c.expected) << c.width;
        // Equality cannot tell -0 from +0, so the sign bit is compared separately.
        EXPECT_EQ(std::signbit(doc->metadata.page_width_mm), std::signbit(c.expected)) << c.width;
    }
    // Both u32 members accept their maximum, 4294967295; deserialize does not reject versions
    // other than 1.
    const auto big = PosFile::deserialize(R"([4294967295,[null,1e39,4294967295,null],""])");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->version, 4294967295u);
    EXPECT_EQ(big->metadata.chars_per_line, 4294967295u);
    EXPECT_TRUE(std::isinf(big->metadata.page_width_mm));  // no range check: too large a number is infinite
}

TEST(PosFileRead, StringEscapes) {
    const auto doc = PosFile::deserialize(
        R"({"version":1,"metadata":{"page_width_mm":80},"body":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000 é"})");
    ASSERT_TRUE(doc) << to_string(doc.error());
    // The s suffix makes a std::string, so the embedded NUL does not end the expected text.
    EXPECT_EQ(doc->body, "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0 \xC3\xA9"s);
}

TEST(PosFileRead, KeysAreMatchedAfterUnescaping) {
    const auto doc = PosFile::deserialize(R"({"vers\u0069on":1,"metadata":{"page_width_mm":80},"body":""})");
    ASSERT_TRUE(doc) << to_string(doc.error());
}

struct ErrorCase {
    std::string input;
    std::string message;
    std::uint64_t line;
    std::uint64_t column;
};

// Each input must fail with exactly this message and position; on mismatch to_string of the actual
// error is printed for comparison.
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        const auto doc = PosFile::deserialize(c.input);
        ASSERT_FALSE(doc) << c.input;
        EXPECT_EQ(doc.error(), (JsonError{c.message, c.line, c.column})) << "input: " << c.input
                                                                          << "\n got: " << to_string(doc.error());
    }
}

TEST(PosFileRead, DocumentShapeErrors) {
    // Columns are byte counts on the line where reading stopped, with 0 for an empty input. A
    // missing field is reported at the closing brace: column 13 for {"version":1} and 45 for the
    // outer brace after the metadata.
    expect_errors({
        {"", "EOF while parsing a value", 1, 0},
        {" \n ", "EOF while parsing a value", 2, 1},
        {"\xEF\xBB\xBF{}", "expected value", 1, 1},  // the byte-order mark is not skipped here
        {"\xEF\xBB", "expected value", 1, 1},
        {"x", "expected value", 1, 1},
        {"42", "invalid type: integer `42`, expected struct PosFile", 1, 2},
        {"-1.5", "invalid type: floating point `-1.5`, expected struct PosFile", 1, 4},
        {R"("doc")", "invalid type: string \"doc\", expected struct PosFile", 1, 5},
        {"true", "invalid type: boolean `true`, expected struct PosFile", 1, 4},
        {"null", "invalid type: null, expected struct PosFile", 1, 4},
        {"nul", "EOF while parsing a value", 1, 3},
        {"nulx", "expected ident", 1, 4},
        {"{}", "missing field `version`", 1, 2},
        {R"({"version":1})", "missing field `metadata`", 1, 13},
        {R"({"version":1,"metadata":{"page_width_mm":80}})", "missing field `body`", 1, 45},
        {R"({"Version":1,"metadata":{"page_width_mm":80},"body":""})", "missing field `version`", 1, 55},
        {R"({"version":1,"version":2})", "duplicate field `version`", 1, 22},
        {R"({"version":1, "version" :2})", "duplicate field `version`", 1, 24},
        {"{\n  \"version\": 1,\n  \"version\": 1\n}", "duplicate field `version`", 3, 11},
        {R"({"version":1,"metadata":{"page_width_mm":80},"body":""} x)", "trailing characters", 1, 57},
        {R"({"version":1,"metadata":{"page_width_mm":80},"body":"",})", "trailing comma", 1, 56},
        {R"({"version":1 "metadata":{}})", "expected `,` or `}`", 1, 14},
        {R"({"version" 1})", "expected `:`", 1, 12},
        {R"({1:2})", "key must be a string", 1, 2},
        {R"({"version":1)", "EOF while parsing an object", 1, 12},
        {R"({"version":})", "expected value", 1, 12},
        {"[]", "invalid length 0, expected struct PosFile with 3 elements", 1, 2},
        {R"([1,[null,80,null,null]])", "invalid length 2, expected struct PosFile with 3 elements", 1, 23},
        {R"([1,[null,80,null],"b"])", "invalid length 3, expected struct PosMetadata with 4 elements", 1, 17},
        {R"([1,[null,80,null,null],"b","c"])", "trailing characters", 1, 28},
        {R"([1,[null,80,null,null],"b",])", "trailing comma", 1, 28},
        {R"([1 2])", "expected `,` or `]`", 1, 4},
        {R"([1,)", "EOF while parsing a value", 1, 3},
    });
}

TEST(PosFileRead, MemberTypeErrors) {
    // version must be a JSON integer: 1.0, 1e0 and even -0 count as floating point, and the
    // messages print them with a fractional part. Unlike the optional members, page_width_mm
    // rejects null. 1e400 is an error here, while 1e300 loads as infinity in the round-trip test.
    expect_errors({
        {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32", 1, 14},
        {R"({"version":1e0})", "invalid type: floating point `1.0`, expected u32", 1, 14},
        {R"({"version":-0})", "invalid type: floating point `-0.0`, expected u32", 1, 13},
        {R"({"version":"1"})", "invalid type: string \"1\", expected u32", 1, 14},
        {R"({"version":null})", "invalid type: null, expected u32", 1, 15},
        {R"({"version":[1]})", "invalid type: sequence, expected u32", 1, 11},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32", 1, 13},
        {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32", 1, 21},
        {R"({"version":01})", "invalid number", 1, 13},
        {R"({"version":1.})", "invalid number", 1, 14},
        {R"({"version":1e})", "invalid number", 1, 14},
        {R"({"version":-})", "invalid number", 1, 13},
        {R"({"version":1,"metadata":"x"})", "invalid type: string \"x\", expected struct PosMetadata", 1, 27},
        {R"({"version":1,"metadata":{}})", "missing field `page_width_mm`", 1, 26},
        {R"({"version":1,"metadata":{"page_width_mm":null},"body":""})", "invalid type: null, expected f32", 1, 45},
        {R"({"version":1,"metadata":{"page_width_mm":"80"}})", "invalid type: string \"80\", expected f32", 1, 45},
        {R"({"version":1,"metadata":{"page_width_mm":1e400}})", "number out of range", 1, 46},
        {R"({"version":1,"metadata":{"page_width_mm":80,"page_width_mm":80}})", "duplicate field `page_width_mm`", 1, 59},
        {R"({"version":1,"metadata":{"title":null,"title":"x"}})", "duplicate field `title`", 1, 45},
        {R"({"version":1,"metadata":{"page_width_mm":80,"chars_per_line":1.5}})", "invalid type: floating point `1.5`, expected u32", 1, 64},
        {R"({"version":1,"metadata":{"title":5}})", "invalid type: integer `5`, expected a string", 1, 34},
        {R"({"version":1,"metadata":{"codepage":{}}})", "invalid type: map, expected a string", 1, 36},
        {R"({"version":1,"metadata":{"page_width_mm":80},"body":null})", "invalid type: null, expected a string", 1, 56},
        {R"([1,[null,80,null,null,null],""])", "trailing characters", 1, 23},
    });
}

TEST(PosFileRead, StringErrors) {
    const std::string head = R"({"version":1,"metadata":{"page_width_mm":80},"body":")";  // 53 bytes
    expect_errors({
        {head + R"(\q")", "invalid escape", 1, 55},
        {head + R"(\u12G4")", "invalid escape", 1, 59},
        {head + R"(\u12)", "EOF while parsing a string", 1, 57},
        {head + "a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 55},
        {head + "\xFF\"}", "invalid unicode code point", 1, 55},
        {head + "\xC3\"}", "invalid unicode code point", 1, 55},
        {head + R"(\ud800")", "unexpected end of hex escape", 1, 60},
        {head + R"(\ud800\u0041")", "lone leading surrogate in hex escape", 1, 65},
        {head + R"(\udc00")", "lone trailing surrogate in hex escape", 1, 59},
        {head + "abc", "EOF while parsing a string", 1, 56},
        {R"({"x":"\xFF"})", "invalid escape", 1, 8},  // strings of skipped keys are checked too
        {"{\"x\":\"\xFF\"}", "invalid unicode code point", 1, 8},
    });
}

// Builds {"x": [[...]] , ...valid members} with `arrays` nested arrays in the skipped key.
std::string nested_document(int arrays) {
    // With n arrays the skipped value nests n levels inside the document's object, n + 1 levels in
    // all.
    return R"({"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') +
           R"(,"version":1,"metadata":{"page_width_mm":80},"body":""})";
}

TEST(PosFileRead, NestingIsLimitedTo128Levels) {
    // The document's own object is the first level.
    EXPECT_TRUE(PosFile::deserialize(nested_document(127)));
    const auto too_deep = PosFile::deserialize(nested_document(128));
    ASSERT_FALSE(too_deep);
    // The bracket that would open level 129 is the 128th '[', at column 5 + 128 = 133 after the
    // five bytes {"x":.
    EXPECT_EQ(too_deep.error(), (JsonError{"recursion limit exceeded", 1, 133}));
    // Deep enough to overflow a naive recursive reader's stack.
    const auto hostile = PosFile::deserialize(R"({"x":)" + std::string(1'000'000, '['));
    ASSERT_FALSE(hostile);
    // The million brackets never close, so the depth limit, not the end of input, must be what
    // ends the read.
    EXPECT_EQ(hostile.error().message, "recursion limit exceeded");
}

TEST(PosFileRead, ErrorTexts) {
    const JsonError e{"missing field `body`", 3, 7};
    // to_string gives the plain text, and debug_string a structured form with the message
    // re-escaped as a quoted string.
    EXPECT_EQ(to_string(e), "missing field `body` at line 3 column 7");
    EXPECT_EQ(debug_string(JsonError{"invalid type: string \"1\", expected u32", 1, 14}),
              R"(Error("invalid type: string \"1\", expected u32", line: 1, column: 14))");
}

// ---------------------------------------------------------------------------------
// Loading files

TEST(LoadPosFile, SkipsALeadingByteOrderMark) {
    TempDir dir;
    const std::string doc = R"({"version":1,"metadata":{"page_width_mm":80},"body":"x"})";
    // Only load_pos_file skips the three-byte UTF-8 byte-order mark, since deserialize rejects it;
    // the loaded document must equal the one parsed from the bare JSON.
    const auto loaded = load_pos_file(dir.write("bom.pos", "\xEF\xBB\xBF" + doc));
    ASSERT_TRUE(loaded) << debug_string(loaded.error());
    EXPECT_EQ(loaded->body, "x");
    EXPECT_EQ(*loaded, *PosFile::deserialize(doc));
}

TEST(LoadPosFile, ErrorDebugForms) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::string debug;
    };
    const Case cases[] = {
        {"two-bom-bytes.pos", "\xEF\xBB", R"(Json(Error("expected value", line: 1, column: 1)))"},
        {"empty.pos", "", R"(Json(Error("EOF while parsing a value", line: 1, column: 0)))"},
        {"v2.pos", R"({"version":2,"metadata":{"page_width_mm":80},"body":""})", "UnsupportedVersion(2)"},
        {"v2-no-body.pos", R"({"version":2,"metadata":{"page_width_mm":80}})",
         R"(Json(Error("missing field `body`", line: 1, column: 45)))"},
        {"v-string.pos", R"({"version":"1","metadata":{"page_width_mm":80},"body":""})",
         R"(Json(Error("invalid type: string \"1\", expected u32", line: 1, column: 14)))"},
        {"nan.pos", to_pretty_json(PosFile{1, PosMetadata{std::nullopt, NAN, std::nullopt, std::nullopt}, ""}),
         R"(Json(Error("invalid type: null, expected f32", line: 4, column: 25)))"},
    };
    for (const auto& c : cases) {
        const auto loaded = load_pos_file(dir.write(c.name, c.bytes));
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(debug_string(loaded.error()), c.debug) << c.name;
    }
}

TEST(LoadPosFile, ReadFailuresAreIoErrors) {
    TempDir dir;
    const auto missing = load_pos_file(dir.path() / "missing.pos");
    ASSERT_FALSE(missing);
    // Operating-system failures keep their errno, shown with code, kind and the system's message
    // text.
    EXPECT_EQ(missing.error(), PosLoadError{pos_load_error::Io{IoError{ENOENT}}});
    EXPECT_EQ(debug_string(missing.error()),
              R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");

    // Loading a directory fails with errno 21, EISDIR.
    const auto directory = load_pos_file(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(debug_string(directory.error()),
              R"(Io(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
}

// Only a regular file is read, and one of at most 16 MiB: a FIFO without a writer
// would hold open() for ever and a device may never end. The padding is JSON
// white space, so the document at the bound is a valid one.
TEST(LoadPosFile, OnlyRegularFilesWithinTheBoundAreRead) {
    TempDir dir;
    const std::string doc = R"({"version":1,"metadata":{"page_width_mm":80},"body":"x"})";
    // Padding with POS_FILE_BYTE_LIMIT - doc.size() spaces makes the file exactly the limit; one
    // byte more gives FileTooLarge naming the path and the 16777216-byte limit.
    const auto at_bound = load_pos_file(dir.write("at-bound.pos", doc + std::string(POS_FILE_BYTE_LIMIT - doc.size(), ' ')));
    ASSERT_TRUE(at_bound) << debug_string(at_bound.error());
    EXPECT_EQ(at_bound->body, "x");
    const auto over = load_pos_file(dir.write("over.pos", doc + std::string(POS_FILE_BYTE_LIMIT + 1 - doc.size(), ' ')));
    ASSERT_FALSE(over);
    EXPECT_EQ(debug_string(over.error()), R"(Io(Custom { kind: FileTooLarge, error: ")" + (dir.path() / "over.pos").string() +
                                              R"( is larger than 16777216 bytes" }))");

    // mkfifo with mode 0600 creates a named pipe that no process writes to.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.pos").c_str(), 0600), 0);
    // Both paths must fail as not regular files, and the loop finishing shows neither blocks nor
    // reads without end.
    for (const std::filesystem::path& path : {dir.path() / "fifo.pos", std::filesystem::path("/dev/zero")}) {
        const auto loaded = load_pos_file(path);
        ASSERT_FALSE(loaded) << path;
        EXPECT_EQ(debug_string(loaded.error()),
                  R"(Io(Custom { kind: InvalidInput, error: ")" + path.string() + R"( is not a regular file" }))");
    }
}

// ---------------------------------------------------------------------------------
// Writing

TEST(PosFileWrite, PrettyFormBytes) {
    // The pretty form indents by two spaces, puts a space after each colon, omits absent optionals
    // and writes the width with a fractional part. It ends at the closing brace with no newline.
    EXPECT_EQ(to_pretty_json(sample_document()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"metadata\": {\n"
              "    \"page_width_mm\": 80.0,\n"
              "    \"codepage\": \"CP437\"\n"
              "  },\n"
              "  \"body\": \"# Receipt\\nTotal: ${Total}\"\n"
              "}");

    PosFile full = sample_document();
    full.version = 7;  // the pretty form always says 1
    full.metadata.title = "Shop";
    full.metadata.chars_per_line = 42;
    full.metadata.codepage.reset();
    EXPECT_EQ(to_pretty_json(full),
              "{\n"
              "  \"version\": 1,\n"
              "  \"metadata\": {\n"
              "    \"title\": \"Shop\",\n"
              "    \"page_width_mm\": 80.0,\n"
              "    \"chars_per_line\": 42\n"
              "  },\n"
              "  \"body\": \"# Receipt\\nTotal: ${Total}\"\n"
              "}");
}

TEST(PosFileWrite, CompactFormBytes) {
    PosFile doc = sample_document();
    // The compact form has no whitespace and keeps the member order version, metadata (title,
    // page_width_mm, chars_per_line, codepage), body.
    EXPECT_EQ(to_compact_json(doc),
              R"({"version":1,"metadata":{"page_width_mm":80.0,"codepage":"CP437"},"body":"# Receipt\nTotal: ${Total}"})");
    doc.version = 7;  // the compact form carries the document's own version
    doc.metadata.title = "T";
    // A chars_per_line of 0 is still written: only absence drops a member.
    doc.metadata.chars_per_line = 0;
    EXPECT_EQ(to_compact_json(doc),
              R"({"version":7,"metadata":{"title":"T","page_width_mm":80.0,"chars_per_line":0,"codepage":"CP437"},"body":"# Receipt\nTotal: ${Total}"})");
}

TEST(PosFileWrite, StringEscapes) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"a\nb\tc\"d\x1b", R"("a\nb\tc\"d\u001b")"},
        {"\\ / \x7f \xC3\xA9 \xE2\x82\xAC", "\"\\\\ / \x7f \xC3\xA9 \xE2\x82\xAC\""},
        {"\b\f\r", R"("\b\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_quote(c.text), c.written);
        PosFile doc = sample_document();
        doc.body = c.text;
        const std::string compact = to_compact_json(doc);
        // The body is the last member, so its quoted text must be exactly the tail of both written
        // forms.
        const std::string tail = ",\"body\":" + c.written + "}";
        ASSERT_GE(compact.size(), tail.size());
        EXPECT_EQ(compact.substr(compact.size() - tail.size()), tail);
        EXPECT_EQ(to_pretty_json(doc).substr(to_pretty_json(doc).rfind("\"body\": ")), "\"body\": " + c.written + "\n}");
        // Reading the compact form back restores the original bytes, embedded NUL included.
        EXPECT_EQ(PosFile::deserialize(compact)->body, c.text);
    }
}

// from_chars leaves value untouched when the text does not parse, so unparsable text yields 0 and
// fails the comparison for any non-zero float.
float float_from_text(const std::string& text) {
    float value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

TEST(PosFileWrite, PageWidthForms) {
    struct Case {
        float value;
        std::string text;
    };
    // Ordinary widths get the shortest decimal that reads back as the same float, plus ".0" when
    // integral: 72.1f prints as 72.1 though its stored value is not exactly 72.1. NaN becomes null
    // and infinities become ±1e39, a number beyond the float range that reads back as infinity.
    const Case exact[] = {
        {80.0f, "80.0"},        {57.5f, "57.5"},         {0.0f, "0.0"},          {-0.0f, "-0.0"},
        {0.1f, "0.1"},          {72.1f, "72.1"},         {100000.0f, "100000.0"}, {16777216.0f, "16777216.0"},
        {-58.0f, "-58.0"},      {16777218.0f, "16777218.0"},
        {NAN, "null"},          {INFINITY, "1e39"},      {-INFINITY, "-1e39"},
    };
    for (const auto& c : exact) EXPECT_EQ(format_page_width(c.value), c.text) << c.value;

    // Beyond ordinary sizes any text serves that reads back as the same float and is a JSON number.
    for (const float v : {1e15f, 1e20f, 3.4028235e38f, 1e-10f, 1.4e-45f, -2.5e-30f}) {
        const std::string text = format_page_width(v);
        EXPECT_EQ(float_from_text(text), v) << text;
        PosFile doc = sample_document();
        doc.metadata.page_width_mm = v;
        const auto back = PosFile::deserialize(to_compact_json(doc));
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->metadata.page_width_mm, v) << text;
    }
}

// A width beyond the float range loads as infinity; saving it must give a file
// that loads again with the same width (and so the same line width).
TEST(PosFileRoundTrip, WidthBeyondTheFloatRangeSurvivesASave) {
    TempDir dir;
    // 3.5e38 and 1e300 are finite text but above the largest float, about 3.4e38, so they too load
    // as infinity and are written back as 1e39.
    for (const char* width : {"1e39", "-1e39", "3.5e38", "1e300"}) {
        // SCOPED_TRACE tags every failure in this iteration with the width under test.
        SCOPED_TRACE(width);
        const auto loaded = load_pos_file(
            dir.write("in.pos", std::string(R"({"version":1,"metadata":{"page_width_mm":)") + width + R"(},"body":"---"})"));
        ASSERT_TRUE(loaded) << debug_string(loaded.error());
        ASSERT_TRUE(std::isinf(loaded->metadata.page_width_mm));
        for (const std::string& saved : {to_pretty_json(*loaded), to_compact_json(*loaded)}) {
            const auto again = load_pos_file(dir.write("out.pos", saved));
            ASSERT_TRUE(again) << saved << "\n" << debug_string(again.error());
            EXPECT_EQ(*again, *loaded) << saved;
        }
    }
    // Just above the largest float but nearer to it than to 2^128: rounds to it.
    const auto near = PosFile::deserialize(R"({"version":1,"metadata":{"page_width_mm":3.40282356e38},"body":""})");
    ASSERT_TRUE(near);
    EXPECT_EQ(near->metadata.page_width_mm, std::numeric_limits<float>::max());
}

TEST(PosFileWrite, ShortestTextForEveryFloatBitPatternSample) {
    // The fixed seed makes the 20000 bit patterns the same on every run; infinities and NaN are
    // skipped because they have their own texts.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (!std::isfinite(v)) continue;
        const std::string text = format_page_width(v);
        ASSERT_EQ(float_from_text(text), v) << text;
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;  // never a bare integer
    }
}

TEST(PosFileWrite, UnknownKeysAreDroppedAndAbsentMembersStayAbsent) {
    const auto doc = PosFile::deserialize(
        R"({"version":1,"metadata":{"page_width_mm":58,"extra":{"a":[1]}},"body":"","more":{"b":{}}})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(to_pretty_json(*doc),
              "{\n  \"version\": 1,\n  \"metadata\": {\n    \"page_width_mm\": 58.0\n  },\n  \"body\": \"\"\n}");
}

// ---------------------------------------------------------------------------------
// Round trips over generated documents

std::string random_text(std::mt19937& rng, std::size_t max_chars) {
    // Escaped characters, plain ASCII, and one-, two-, three- and four-byte UTF-8.
    static const char* const pieces[] = {
        "\n", "\t", "\r", "\b", "\f", "\"", "\\", "/", "\x1b", "\x01", "\x7f", " ", "a", "Z", "0", "$",
        "{", "}", "[", "]", ",", ":", "\xC3\xA9", "\xC3\x9F", "\xE2\x82\xAC", "\xE4\xB8\xAD",
        "\xF0\x9F\x98\x80", "\xF0\x9F\xA7\xBE", "${Total}", "$[Paid]", "@cut", "\\u0041",
    };
    std::string out;
    // n ranges from 0 to max_chars inclusive, so empty strings are generated too.
    const std::size_t n = rng() % (max_chars + 1);
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % std::size(pieces)];
    if (rng() % 8 == 0) out += std::string(1, '\0');
    return out;
}

PosFile random_document(std::mt19937& rng) {
    PosFile doc;
    if (rng() % 2) doc.metadata.title = random_text(rng, 12);
    // Four equally likely cases: an integer from 40 to 120, a hundredth from 0 to 999.99, or, in
    // the other two, a random finite bit pattern that reaches subnormal and huge values.
    switch (rng() % 4) {
        case 0: doc.metadata.page_width_mm = static_cast<float>(40 + rng() % 81); break;
        case 1: doc.metadata.page_width_mm = static_cast<float>(rng() % 100000) / 100.0f; break;
        default: {
            float v = NAN;
            while (!std::isfinite(v)) v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
            doc.metadata.page_width_mm = v;
        }
    }
    // chars_per_line takes any 32-bit value, 0 and 4294967295 included.
    if (rng() % 2) doc.metadata.chars_per_line = static_cast<std::uint32_t>(rng());
    if (rng() % 2) doc.metadata.codepage = random_text(rng, 3);
    doc.body = random_text(rng, 200);
    return doc;
}

TEST(PosFileRoundTrip, CompactAndSavedFormsReadBackEqual) {
    TempDir dir;
    std::mt19937 rng(2024);
    // Each of 300 documents goes through the compact form in memory and the pretty form through a
    // file, and both must read back equal to the source.
    for (int i = 0; i < 300; ++i) {
        const PosFile doc = random_document(rng);
        const std::string compact = to_compact_json(doc);
        const auto from_compact = PosFile::deserialize(compact);
        ASSERT_TRUE(from_compact) << compact << "\n" << to_string(from_compact.error());
        ASSERT_EQ(*from_compact, doc) << compact;

        const std::string pretty = to_pretty_json(doc);
        ASSERT_NE(pretty.back(), '\n');
        const auto loaded = load_pos_file(dir.write("doc.pos", pretty));
        ASSERT_TRUE(loaded) << pretty << "\n" << debug_string(loaded.error());
        ASSERT_EQ(*loaded, doc) << pretty;
    }
}

// Any bytes are either a document or one error at a place inside the input.
TEST(PosFileRead, MangledInputNeverCrashes) {
    std::mt19937 rng(99);
    // One generated document is the base; each of the 5000 runs applies one to four random edits:
    // overwrite a byte, erase one to eight bytes, or truncate.
    const std::string base = to_pretty_json(random_document(rng));
    for (int i = 0; i < 5000; ++i) {
        std::string bytes = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const std::size_t at = rng() % bytes.size();
            switch (rng() % 3) {
                case 0: bytes[at] = static_cast<char>(rng()); break;
                case 1: bytes.erase(at, 1 + rng() % 8); break;
                default: bytes.resize(at); break;
            }
        }
        const auto doc = PosFile::deserialize(bytes);
        if (doc) {
            // A mangled input that still parses must survive a compact write and a second read
            // unchanged.
            ASSERT_EQ(PosFile::deserialize(to_compact_json(*doc)), doc);
        } else {
            // The line count is one more than the number of newlines, so an error may not point
            // past the last line or past the input's length.
            const auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
            ASSERT_GE(doc.error().line, 1u);
            ASSERT_LE(doc.error().line, lines);
            ASSERT_LE(doc.error().column, bytes.size());
            ASSERT_FALSE(doc.error().message.empty());
        }
    }
}

}  // namespace
}  // namespace kelvanto
