/*
 * Tests how a native file dialog is run as a separate program and how its result is read. The
 * program comes from the KELVANTO_FILE_DIALOG environment variable, which each case sets only for
 * its own scope. DialogScript stands in for that program: it prints a given answer, exits with a
 * given status, and records each argument list so the test can check it. show_file_dialog gives a
 * path on a choice, an empty optional on a cancel, and an error whose text names the program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dialog_script.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "ui/file_dialog.hpp"

namespace kelvanto {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(FileDialog, RunsTheDialogProgramWithTheFilterAndReadsTheChosenPathFromItsOutput) {
    const testing::TempDir dir;
    // A path with a space and a quote: an argument vector, no shell in between.
    const std::string chosen = (dir.path() / "my 'receipt'.pos").string();
    const testing::DialogScript script(dir.path(), chosen);
    const testing::EnvGuard env{{"KELVANTO_FILE_DIALOG", script.program.c_str()}};

    const auto opened = show_file_dialog(FileDialogKind::Open);
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    EXPECT_EQ(*opened, fs::path(chosen));
    const auto saved = show_file_dialog(FileDialogKind::Save);
    ASSERT_TRUE(saved.has_value()) << to_string(saved.error());
    EXPECT_EQ(*saved, fs::path(chosen));

    const auto calls = script.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Open passes only the filter, while Save adds overwrite confirmation and a default name; the
    // filter comes last in both.
    EXPECT_EQ(calls[0], (Args{"--file-selection", "--file-filter=POS template | *.pos"}));
    EXPECT_EQ(calls[1], (Args{"--file-selection", "--save", "--confirm-overwrite", "--filename=document.pos",
                              "--file-filter=POS template | *.pos"}));
}

TEST(FileDialog, ExitStatusOneOrNoAnswerIsACancel) {
    const testing::TempDir dir;
    struct Case {
        std::string answer;
        int exit_code;
    };
    // The middle case prints a path yet exits with 1: the exit status decides, so it is still a
    // cancel.
    for (const Case& c : {Case{"", 1}, Case{(dir.path() / "x.pos").string(), 1}, Case{"", 0}}) {
        const testing::DialogScript script(dir.path(), c.answer, c.exit_code);
        const testing::EnvGuard env{{"KELVANTO_FILE_DIALOG", script.program.c_str()}};
        const auto chosen = show_file_dialog(FileDialogKind::Save);
        ASSERT_TRUE(chosen.has_value()) << to_string(chosen.error());
        // Having a value means no error occurred; the empty optional inside it is the cancel.
        EXPECT_EQ(*chosen, std::nullopt) << c.answer << " " << c.exit_code;
    }
}

TEST(FileDialog, AMissingOrFailingDialogProgramIsAnErrorThatSaysSo) {
    const testing::TempDir dir;
    {
        // A name that cannot be started reports the operating system's message and its error
        // number, here 2.
        const testing::EnvGuard env{{"KELVANTO_FILE_DIALOG", "kelvanto-no-such-dialog"}};
        const auto chosen = show_file_dialog(FileDialogKind::Open);
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(to_string(chosen.error()),
                  "cannot start the file dialog kelvanto-no-such-dialog: No such file or directory (os error 2)");
    }
    {
        // Any exit status other than 0 or 1, such as 5, is a failure and not a cancel.
        const testing::DialogScript script(dir.path(), "", 5);
        const testing::EnvGuard env{{"KELVANTO_FILE_DIALOG", script.program.c_str()}};
        const auto chosen = show_file_dialog(FileDialogKind::Open);
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(to_string(chosen.error()), "the file dialog " + script.program.string() + " failed with exit status 5");
    }
}

TEST(FileDialog, ZenityIsTheDialogUnlessAnotherIsNamed) {
    {
        const testing::EnvGuard env{{"KELVANTO_FILE_DIALOG", nullptr}};
        EXPECT_EQ(file_dialog_program(), "zenity");
    }
    {
        // An empty value falls back to the default just as an unset one does.
        const testing::EnvGuard env{{"KELVANTO_FILE_DIALOG", ""}};
        EXPECT_EQ(file_dialog_program(), "zenity");
    }
}

}  // namespace
}  // namespace kelvanto
