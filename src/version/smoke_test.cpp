// Running the installed build once with --version and reading what it says.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/version.hpp"
#include "support/core/utf8.hpp"
#include "version/unicode.hpp"
#include "version/update.hpp"

// Declared here so the child gets this process's environment unchanged through posix_spawn.
extern char** environ;

namespace tarnwick::version::update {
namespace {

namespace txt = texts::version;

// Owns both ends of one pipe. O_CLOEXEC keeps the ends out of the spawned build except the copies
// dup2 puts on its standard output and error. Each close sets the end to -1, so a later close or
// the destructor does nothing. Copying is deleted so no end is closed twice.
struct Pipe {
    int read = -1, write = -1;
    explicit Pipe(const std::string& failure_line) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(failure_line).caused_by(os_error_text(errno));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() { close_read(); close_write(); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_read() { if (read >= 0) ::close(read); read = -1; }
    void close_write() { if (write >= 0) ::close(write); write = -1; }
};

// status is the raw waitpid value, read with the W* macros; out and err collect the child's two
// streams byte for byte.
struct Captured {
    int status = 0;
    std::string out, err;
};

// Reads both pipes together so a child that fills one of them never stalls on the other.
void drain(Pipe& out_pipe, Pipe& err_pipe, Captured& captured) {
    // poll waits without a timeout. A stream is dropped at end of file or on a read error other
    // than EINTR, and its fd becomes -1 so poll skips it. A poll failure other than EINTR ends the
    // loop, keeping whatever was read.
    pollfd fds[2] = {{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}};
    std::string* sinks[2] = {&captured.out, &captured.err};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

Captured run_with_version_flag(const std::filesystem::path& exe) {
    const std::string path = exe.string();
    const std::string line = std::string(txt::spawn) + path + " " + std::string(txt::version_flag);
    Pipe out_pipe(line), err_pipe(line);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a build that reads input sees end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write, STDERR_FILENO);
    std::string flag(txt::version_flag);
    char* argv[] = {const_cast<char*>(path.c_str()), flag.data(), nullptr};
    // The new build starts as a shell would start it: no signal ignored or blocked, whatever this process
    // ignores itself or was started with.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t every, none;
    sigfillset(&every);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &every);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags the default-signal set and the mask above are not applied.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so rc itself is what gets
    // described below.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    // Both are destroyed before rc is checked, so they are released on failure too.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw Error(line).caused_by(os_error_text(rc));
    // The parent must close its write ends, or drain would never see end of file while this
    // process still holds a writer.
    out_pipe.close_write();
    err_pipe.close_write();
    Captured captured;
    // Draining comes before waitpid; a child blocked on a full pipe would otherwise never exit.
    drain(out_pipe, err_pipe, captured);
    while (::waitpid(pid, &captured.status, 0) < 0) {
        if (errno != EINTR) throw Error(line).caused_by(os_error_text(errno));
    }
    return captured;
}

// The exit status as this platform describes it.
std::string describe_status(int status) {
    // An exit gives the code, for example exit_status text then "3". A signal also gets its
    // abbreviation in parentheses when sigabbrev_np knows one. Any other status is the bare
    // number.
    if (WIFEXITED(status)) return std::string(txt::exit_status) + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        std::string out = std::string(txt::killed_by_signal) + std::to_string(WTERMSIG(status));
        if (const char* name = ::sigabbrev_np(WTERMSIG(status))) out += std::string(" (SIG") + name + ")";
        return out;
    }
    return std::to_string(status);
}

}  // namespace

// Either a non-zero exit or death by a signal fails, quoting trimmed standard error or the
// no_stderr text. Output is decoded lossily so stray bytes cannot fail the check, and blank output
// fails too.
std::string verify_installed_binary(const std::filesystem::path& exe) {
    const Captured captured = run_with_version_flag(exe);
    const std::string path = exe.string();
    if (!WIFEXITED(captured.status) || WEXITSTATUS(captured.status) != 0) {
        const std::string err(unicode::trim(lossy_utf8(captured.err)));
        throw Error(path + std::string(txt::exited_with) + describe_status(captured.status) + ": " +
                    (err.empty() ? std::string(txt::no_stderr) : err));
    }
    std::string out(unicode::trim(lossy_utf8(captured.out)));
    if (out.empty()) throw Error(path + std::string(txt::no_output));
    return out;
}

}  // namespace tarnwick::version::update
