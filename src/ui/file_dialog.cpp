/*
 * Runs the dialog program as a child process and turns its output and exit status into a chosen
 * path, a cancel or an error. show_file_dialog builds the argument vector from file_dialog_program
 * and file_dialog_arguments and starts the program with its standard output on a pipe and its
 * standard input and error on /dev/null. It then reads the pipe to its end and only afterwards
 * reaps the child. Fd and SpawnActions release the pipe ends and the spawn actions on every return
 * path, and to_string words either kind of error for users.
 */
#include "ui/file_dialog.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <type_traits>

// Handed to posix_spawnp so that the child inherits this process's environment, including PATH for
// the lookup.
extern char** environ;

namespace kelvanto {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    void reset() {
        if (fd >= 0) close(fd);
        // Marking the descriptor closed keeps the destructor from closing it a second time.
        fd = -1;
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

}  // namespace

std::string to_string(const FileDialogError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, file_dialog_error::Start>) {
                return "cannot start the file dialog " + e.program + ": " + to_string(e.error);
            } else {
                return "the file dialog " + e.program + " failed with exit status " + std::to_string(e.status);
            }
        },
        error);
}

std::string file_dialog_program() {
    const char* chosen = std::getenv("KELVANTO_FILE_DIALOG");
    // An empty value counts as unset, so KELVANTO_FILE_DIALOG= still gives "zenity".
    return chosen && *chosen ? chosen : "zenity";
}

std::vector<std::string> file_dialog_arguments(FileDialogKind kind) {
    std::vector<std::string> args{"--file-selection"};
    if (kind == FileDialogKind::Save) {
        // Desktop save dialogs ask before they replace a file; zenity only when told.
        args.insert(args.end(), {"--save", "--confirm-overwrite", "--filename=document.pos"});
    }
    args.emplace_back("--file-filter=POS template | *.pos");
    return args;
}

std::expected<std::optional<std::filesystem::path>, FileDialogError> show_file_dialog(FileDialogKind kind) {
    const std::string program = file_dialog_program();
    std::vector<std::string> args = file_dialog_arguments(kind);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // These pointers into args stay valid only while args is not changed again before the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto start_failed = [&](int code) {
        return std::unexpected(FileDialogError{file_dialog_error::Start{program, IoError{code}}});
    };
    int ends[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 makes on
    // standard output survives the exec.
    if (pipe2(ends, O_CLOEXEC) != 0) return start_failed(errno);
    Fd out{ends[0]};
    Fd child_out{ends[1]};

    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, child_out.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program.c_str(), &spawn.actions, nullptr, argv.data(), environ);
    child_out.reset();  // so that the read below ends when the child does
    if (spawned != 0) return start_failed(spawned);

    // Reading everything before waitpid keeps a child with much output from blocking on a full
    // pipe.
    std::string answer = read_all(out.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return start_failed(errno);
    }
    if (WIFSIGNALED(status)) {
        // A child killed by signal 15 reports status 143, in the same way a shell reports it.
        return std::unexpected(FileDialogError{file_dialog_error::Failed{program, 128 + WTERMSIG(status)}});
    }
    const int code = WEXITSTATUS(status);
    if (code == 1) return std::nullopt;  // cancelled
    if (code != 0) return std::unexpected(FileDialogError{file_dialog_error::Failed{program, code}});
    // Only one trailing newline is dropped, so "/tmp/a.pos\n" becomes "/tmp/a.pos".
    if (answer.ends_with('\n')) answer.pop_back();
    if (answer.empty()) return std::nullopt;
    return std::filesystem::path(answer);
}

}  // namespace kelvanto
