#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvane {

// What happens to a program's standard output and error.
enum class Output {
    Inherit, // shared with this process
    Capture, // collected into RunResult
    Discard, // thrown away
};

struct RunOptions {
    Output output = Output::Inherit;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> input; // written to standard input, which is then closed
};

struct RunResult {
    bool started = false;  // false when the program could not be started at all
    bool timed_out = false; // the deadline passed; the program was killed
    int exit_code = -1;     // exit status, or -1 when killed by a signal or not started
    std::string output;     // captured standard output
    std::string error_output; // captured standard error
    std::string error;      // why it did not start or did not finish

    bool ok() const { return started && !timed_out && exit_code == 0; }
};

// A program started in the background.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // The exit status once the program has ended; absent while it runs.
    virtual std::optional<int> poll() = 0;
    virtual int pid() const = 0;
};

struct SpawnOptions {
    // The whole environment of the child as NAME=VALUE; absent means this process's environment.
    std::optional<std::vector<std::string>> environment;
};

// Runs programs by name with an argument list, never through a shell.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) = 0;
    // Starts a program without waiting for it; null when it cannot be started (`error` says why).
    virtual std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                                std::string& error) = 0;
    // The full path of `program` found on PATH, absent when it is not there.
    virtual std::optional<std::string> which(const std::string& program) = 0;
};

// The process-wide runner; the real one unless a test installed another for a scope.
CommandRunner& runner();

class ScopedRunner {
public:
    explicit ScopedRunner(CommandRunner& replacement);
    ~ScopedRunner();
    ScopedRunner(const ScopedRunner&) = delete;
    ScopedRunner& operator=(const ScopedRunner&) = delete;

private:
    CommandRunner* previous_;
};

// The real runner of this platform.
CommandRunner& system_runner();

// Joins an argument list into one Windows command line by the standard quoting rules for program arguments,
// so that the started program's runtime splits it back into exactly these arguments.
std::string windows_command_line(const std::vector<std::string>& argv);

} // namespace brisvane
