#include <gtest/gtest.h>

#include <string>

#include "ui/undo.hpp"

namespace kelvanto {
namespace {

// The designer's pattern: record the text before each change, then change it.
void edit(UndoHistory& history, std::string& body, const std::string& next) {
    history.push(body);
    body = next;
}

TEST(UndoHistory, StartsEmptyWithALimitOfOneHundredAnd64MiB) {
    const UndoHistory history;
    EXPECT_TRUE(history.undo.empty());
    EXPECT_TRUE(history.redo.empty());
    EXPECT_EQ(history.limit, 100u);
    EXPECT_EQ(history.byte_limit, 64u * 1024 * 1024);
}

TEST(UndoHistory, UndoAndRedoWalkBackAndForthThroughTheEdits) {
    UndoHistory history;
    std::string body;
    edit(history, body, "@");
    edit(history, body, "@c");
    edit(history, body, "@cu");

    ASSERT_TRUE(undo_step(history, body));
    EXPECT_EQ(body, "@c");
    ASSERT_TRUE(undo_step(history, body));
    EXPECT_EQ(body, "@");
    ASSERT_TRUE(redo_step(history, body));
    EXPECT_EQ(body, "@c");
    EXPECT_EQ(history.undo, (std::vector<std::string>{"", "@"}));
    EXPECT_EQ(history.redo, (std::vector<std::string>{"@cu"}));
    ASSERT_TRUE(redo_step(history, body));
    EXPECT_EQ(body, "@cu");
    EXPECT_TRUE(history.redo.empty());
}

TEST(UndoHistory, StepsOnEmptyListsChangeNothing) {
    UndoHistory history;
    std::string body = "text";
    EXPECT_FALSE(undo_step(history, body));
    EXPECT_FALSE(redo_step(history, body));
    EXPECT_EQ(body, "text");
    EXPECT_EQ(history, UndoHistory{});
}

TEST(UndoHistory, ASnapshotEqualToTheNewestEntryIsDroppedAndKeepsRedo) {
    UndoHistory history;
    std::string body = "a";
    edit(history, body, "ab");
    edit(history, body, "abc");
    ASSERT_TRUE(undo_step(history, body));  // body "ab", undo ["a"], redo ["abc"]

    history.push("a");
    EXPECT_EQ(history.undo, (std::vector<std::string>{"a"}));
    EXPECT_EQ(history.redo, (std::vector<std::string>{"abc"}));
}

TEST(UndoHistory, ARecordedChangeEmptiesRedo) {
    UndoHistory history;
    std::string body = "a";
    edit(history, body, "ab");
    ASSERT_TRUE(undo_step(history, body));
    ASSERT_EQ(history.redo.size(), 1u);

    edit(history, body, "ax");  // typing after an undo
    EXPECT_TRUE(history.redo.empty());
    EXPECT_FALSE(redo_step(history, body));
    EXPECT_EQ(body, "ax");
}

TEST(UndoHistory, KeepsOnlyTheLastHundredEarlierStates) {
    UndoHistory history;
    std::string body = "0";
    for (int i = 1; i <= 150; ++i) edit(history, body, std::to_string(i));

    ASSERT_EQ(history.undo.size(), 100u);
    EXPECT_EQ(history.undo.front(), "50");
    EXPECT_EQ(history.undo.back(), "149");
    int steps = 0;
    while (undo_step(history, body)) ++steps;
    EXPECT_EQ(steps, 100);
    EXPECT_EQ(body, "50");
}

// Large texts: the oldest snapshots go while the kept ones hold more than the
// byte limit, however few they are.
TEST(UndoHistory, KeepsAtMostTheByteLimitOfTextOldestGoingFirst) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // of the texts recorded, in order
        std::size_t kept;                // how many of the newest stay
    };
    const Case cases[] = {
        {"all fit", {300, 300, 400}, 3},
        {"the oldest goes", {300, 300, 500}, 2},
        {"several go for one large text", {100, 100, 100, 950}, 1},
        {"exactly at the limit", {500, 500}, 2},
        {"one text larger than the limit on its own", {100, 1001}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UndoHistory history;
        history.byte_limit = 1000;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            texts.emplace_back(c.sizes[i], static_cast<char>('a' + i));
            history.push(texts.back());
        }
        EXPECT_EQ(history.undo, std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(c.kept), texts.end()));
    }
}

// Undo and redo move entries without applying the limit; the next push then
// removes a single oldest entry, not everything above the limit.
TEST(UndoHistory, RedosMayGrowUndoPastTheLimitAndAPushTrimsOneEntry) {
    UndoHistory history{{"0", "1", "2"}, {"5", "4", "3"}, 3};
    std::string body = "2b";
    while (redo_step(history, body)) {
    }
    EXPECT_EQ(body, "5");
    EXPECT_EQ(history.undo, (std::vector<std::string>{"0", "1", "2", "2b", "3", "4"}));

    edit(history, body, "6");
    EXPECT_EQ(history.undo, (std::vector<std::string>{"1", "2", "2b", "3", "4", "5"}));
}

}  // namespace
}  // namespace kelvanto
