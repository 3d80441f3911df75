#pragma once

#include "shared/clock.h"
#include "shared/command_runner.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brisvane::testing {

// Records every argument list and answers from a script. Unscripted commands succeed with no output.
class FakeRunner : public CommandRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        RunOptions options;
    };

    // Answers the next call whose argv starts with `prefix` (queued answers are used in order, the last repeats).
    void answer(std::vector<std::string> prefix, RunResult result);
    // Convenience: a started program with this exit code and standard output.
    void answer(std::vector<std::string> prefix, int exit_code, std::string output = "");
    // The program cannot be started at all.
    void fail_to_start(std::vector<std::string> prefix, std::string error = "No such file or directory");
    // Programs that which() finds (as /usr/bin/NAME); all others are missing.
    void install(const std::string& program);

    RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) override;
    std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                                        std::string& error) override;
    std::optional<std::string> which(const std::string& program) override;

    std::vector<Call> calls() const;
    std::vector<std::vector<std::string>> argvs() const;
    std::vector<SpawnOptions> spawn_options() const;
    void clear();

    // Exit status that spawned children report once finished; children run until finish_children().
    void finish_children(int status = 0);

private:
    struct Script {
        std::vector<std::string> prefix;
        std::deque<RunResult> results;
    };
    mutable std::mutex mutex_;
    std::vector<Script> scripts_;
    std::vector<Call> calls_;
    std::vector<SpawnOptions> spawn_options_;
    std::set<std::string> installed_;
    std::shared_ptr<std::optional<int>> child_status_ = std::make_shared<std::optional<int>>();
};

// A clock that stands still until told to move; sleeping moves it. Local time is UTC plus `utc_offset`.
class FakeClock : public Clock {
public:
    // Starts at the given local time.
    FakeClock(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

    std::chrono::system_clock::time_point now() const override;
    LocalTime to_local(std::chrono::system_clock::time_point t) const override;
    std::chrono::steady_clock::time_point monotonic() const override;
    void sleep_for(std::chrono::milliseconds d) override;
    // Does not wait: unless `stop` already holds, counts as a sleep of `d` (recorded, clock moved, hook called).
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
                  const std::function<bool()>& stop) override;

    void advance(std::chrono::milliseconds d);
    void set_local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
    std::vector<std::chrono::milliseconds> sleeps() const;
    // Called after each sleep, e.g. to stop a loop under test.
    std::function<void()> on_sleep;

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point now_;
    std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
    std::vector<std::chrono::milliseconds> sleeps_;
};

// A fresh temporary directory, removed with its content at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 with nobody listening (bound once to pick it, then released).
std::uint16_t closed_loopback_port();

// Waits up to `timeout` for `predicate` to hold, polling; true when it did.
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

} // namespace brisvane::testing
