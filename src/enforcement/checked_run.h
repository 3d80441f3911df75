#pragma once

#include "shared/command_runner.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane {

// A system command that could not be started, timed out or exited with a non-zero status.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Why `result` of running `argv` counts as a failure, or "" when it does not (started, finished, exit status 0).
std::string command_failure(const std::vector<std::string>& argv, const RunResult& result);

// Throws CommandError when the program could not be started or timed out.
RunResult run_started(const std::vector<std::string>& argv, const RunOptions& options = {});

// Like run_started, and a non-zero exit status is a failure too.
RunResult run_checked(const std::vector<std::string>& argv, const RunOptions& options = {});

} // namespace brisvane
