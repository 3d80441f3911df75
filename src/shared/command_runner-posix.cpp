/*
 * Runs and starts programs on POSIX with posix_spawnp, never through a shell. run connects
 * standard output and error to pipes, /dev/null or this process, according to the options. It then
 * polls to feed stdin and drain output until the pipes close or the deadline passes, and finally
 * reaps the child, killing it on timeout. spawn starts a background child with stdin on /dev/null
 * and returns a PosixChild that checks for its exit without blocking. The RAII wrappers close
 * descriptors and destroy spawn objects on every early return, and system_runner hands out one
 * process-wide PosixRunner.
 */
#include "shared/command_runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

// The current environment, passed to children when no other is given.
extern char** environ;

namespace brisvane {
namespace {

using Clock = std::chrono::steady_clock;

// A move-only descriptor owner where -1 means closed. reset can be called repeatedly.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        // O_CLOEXEC keeps these ends out of any child except through the explicit dup2 copies, so
        // no stray holder keeps a pipe from reaching EOF.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.fd = fds[0];
        write.fd = fds[1];
        return true;
    }
};

// Destroying the actions on every return path keeps early error returns from leaking them.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Children start with no blocked signals and default dispositions, whatever this process has set up for its own
// signal handling (a thread that waits for termination signals blocks them everywhere else).
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // Without these flags, posix_spawn ignores the mask and default set configured above.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// The pointers refer into args' strings and are valid only while args lives unchanged. The
// const_cast exists only because posix_spawnp's signature takes char*, and the array ends with the
// null entry that exec needs.
std::vector<char*> _c_argv(const std::vector<std::string>& args) {
    std::vector<char*> out;
    out.reserve(args.size() + 1);
    for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// A child ended by a signal reports -1, the same value RunResult uses for "not started".
int _decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

class PosixChild : public ChildProcess {
public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    ~PosixChild() override {
        // Reap in the background only if it already ended; a running warning window is left alone.
        if (!status_) poll();
    }
    // The status is cached once known, so waitpid is never asked again about a pid that may since
    // have been reused.
    std::optional<int> poll() override {
        if (status_) return status_;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) status_ = _decode_status(status);
        else if (r < 0 && errno == ECHILD) status_ = -1;
        return status_;
    }
    int pid() const override { return pid_; }

private:
    pid_t pid_;
    std::optional<int> status_;
};

class PosixRunner : public CommandRunner {
public:
    RunResult run(const std::vector<std::string>& argv, const RunOptions& options) override {
        RunResult result;
        if (argv.empty()) {
            result.error = "empty command";
            return result;
        }
        Pipe out, err, in;
        SpawnActions fa;
        // Output::Inherit adds no actions, so the child writes to this process's own stdout and
        // stderr.
        const bool capture = options.output == Output::Capture;
        if (capture) {
            if (!out.open() || !err.open()) {
                result.error = std::strerror(errno);
                return result;
            }
            posix_spawn_file_actions_adddup2(&fa.actions, out.write.fd, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&fa.actions, err.write.fd, STDERR_FILENO);
        } else if (options.output == Output::Discard) {
            posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (options.input) {
            if (!in.open()) {
                result.error = std::strerror(errno);
                return result;
            }
            posix_spawn_file_actions_adddup2(&fa.actions, in.read.fd, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }

        auto args = _c_argv(argv);
        pid_t pid = 0;
        SpawnAttributes sa;
        // posix_spawnp searches PATH when args[0] has no slash. A nonzero rc is an errno value,
        // giving for example "[Errno 2] No such file or directory: 'foo'".
        int rc = posix_spawnp(&pid, args[0], &fa.actions, &sa.attr, args.data(), environ);
        if (rc != 0) {
            result.error = "[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + argv[0] + "'";
            return result;
        }
        result.started = true;
        // The parent closes its copies of the child's ends. Otherwise its own write ends would
        // keep the output pipes from ever reporting EOF, and the child's stdin would never see
        // EOF.
        out.write.reset();
        err.write.reset();
        in.read.reset();

        const auto deadline =
            options.timeout ? std::optional<Clock::time_point>(Clock::now() + *options.timeout) : std::nullopt;
        std::string input = options.input.value_or("");
        size_t written = 0;
        // Non-blocking writes let a large input go out piece by piece between reads, so a child
        // blocked on full output pipes cannot deadlock the loop or hold it past the deadline.
        if (in.write.fd >= 0) ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);

        // Drain both pipes (and feed stdin) until the child closes them or the deadline passes.
        while (out.read.fd >= 0 || err.read.fd >= 0 || in.write.fd >= 0) {
            std::vector<pollfd> fds;
            if (out.read.fd >= 0) fds.push_back({out.read.fd, POLLIN, 0});
            if (err.read.fd >= 0) fds.push_back({err.read.fd, POLLIN, 0});
            if (in.write.fd >= 0) {
                // Once all input is written, stdin is closed so the child sees EOF, and the list
                // is rebuilt without it. An empty input string closes stdin at once.
                if (written >= input.size()) {
                    in.write.reset();
                    continue;
                }
                fds.push_back({in.write.fd, POLLOUT, 0});
            }
            int wait_ms = -1;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                // When the deadline is reached, the loop is left with the pipes still open; their
                // Fd destructors close them on return.
                if (left <= 0) {
                    result.timed_out = true;
                    break;
                }
                // Without a timeout, -1 makes poll wait indefinitely.
                wait_ms = static_cast<int>(left);
            }
            int n = ::poll(fds.data(), fds.size(), wait_ms);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Any poll error other than EINTR ends the loop, and the child is then waited for
                // below.
                break;
            }
            for (auto& p : fds) {
                if (!p.revents) continue;
                if (p.fd == in.write.fd) {
                    ssize_t w = ::write(p.fd, input.data() + written, input.size() - written);
                    if (w > 0) written += static_cast<size_t>(w);
                    else if (w < 0 && errno != EAGAIN && errno != EINTR) in.write.reset();
                    continue;
                }
                char buf[65536];
                ssize_t r = ::read(p.fd, buf, sizeof buf);
                if (r > 0) {
                    (p.fd == out.read.fd ? result.output : result.error_output).append(buf, static_cast<size_t>(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    if (p.fd == out.read.fd) out.read.reset();
                    else err.read.reset();
                }
            }
        }

        int status = 0;
        // With no deadline this block is skipped, and the blocking waitpid further down reaps the
        // child.
        if (!result.timed_out && deadline) {
            // Output is closed; wait for the exit within what is left of the deadline.
            while (true) {
                // Polls every 2 ms instead of blocking, so a child that closed its output but
                // keeps running still times out.
                pid_t r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid) {
                    result.exit_code = _decode_status(status);
                    return result;
                }
                // A waitpid error other than EINTR returns with exit_code still -1.
                if (r < 0 && errno != EINTR) return result;
                if (Clock::now() >= *deadline) {
                    result.timed_out = true;
                    break;
                }
                ::usleep(2000);
            }
        }
        if (result.timed_out) {
            ::kill(pid, SIGKILL);
            result.error = "timed out after " + std::to_string(options.timeout->count()) + " ms";
        }
        // Reaping here keeps the finished or killed child from remaining a zombie, and the wait is
        // retried when interrupted.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A timed-out run keeps exit_code at -1.
        if (!result.timed_out) result.exit_code = _decode_status(status);
        return result;
    }

    std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                        std::string& error) override {
        if (argv.empty()) {
            error = "empty command";
            return nullptr;
        }
        auto args = _c_argv(argv);
        std::vector<char*> env;
        // The environment strings are converted into a null-terminated array that stays alive
        // through the posix_spawnp call.
        if (options.environment) env = _c_argv(*options.environment);
        SpawnActions fa;
        // Only stdin is redirected; stdout and stderr are shared with this process.
        posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        SpawnAttributes sa;
        int rc = posix_spawnp(&pid, args[0], &fa.actions, &sa.attr, args.data(),
                              options.environment ? env.data() : environ);
        if (rc != 0) {
            error = "[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": '" + argv[0] + "'";
            return nullptr;
        }
        // Reaping from here on is done through the returned PosixChild.
        return std::make_unique<PosixChild>(pid);
    }

    std::optional<std::string> which(const std::string& program) override {
        // A name containing a slash is checked as given and not searched for on PATH.
        if (program.find('/') != std::string::npos)
            return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
        const char* path = std::getenv("PATH");
        // An unset PATH falls back to "/usr/bin:/bin".
        std::stringstream dirs(path ? path : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            // An empty entry means the current directory, as in ":/bin". A single trailing colon
            // yields no extra empty entry with getline.
            if (dir.empty()) dir = ".";
            std::string candidate = dir + "/" + program;
            struct stat st{};
            // The first entry that holds an executable regular file wins; directories with the
            // same name are skipped.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return std::nullopt;
    }
};

} // namespace

CommandRunner& system_runner() {
    // A function-local static, so it is built on first use and its initialization is thread-safe.
    static PosixRunner instance;
    return instance;
}

} // namespace brisvane
