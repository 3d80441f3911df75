/*
 * Turns the outcome of running a system command into a failure message and, in the run_ functions,
 * a thrown CommandError. _start_failure covers commands that never started or timed out.
 * command_failure adds a non-zero exit status. Both run_ functions get their result from
 * runner().run.
 */
#include "enforcement/checked_run.h"

namespace brisvane {
namespace {

// Joins with single spaces and no quoting: {"ls", "-l"} gives "ls -l".
std::string _joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

std::string _start_failure(const std::vector<std::string>& argv, const RunResult& result) {
    // The runner's own error text is preferred when it has one.
    if (!result.started) return result.error.empty() ? "cannot run '" + _joined(argv) + "'" : result.error;
    if (result.timed_out)
        return "Command '" + _joined(argv) + "' " + (result.error.empty() ? "timed out" : result.error);
    return "";
}

} // namespace

std::string command_failure(const std::vector<std::string>& argv, const RunResult& result) {
    std::string why = _start_failure(argv, result);
    if (!why.empty()) return why;
    // For example: "Command 'false' returned non-zero exit status 1."
    if (result.exit_code != 0)
        return "Command '" + _joined(argv) + "' returned non-zero exit status " + std::to_string(result.exit_code) +
               ".";
    return "";
}

// Returns normally even when the exit status is non-zero.
RunResult run_started(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult r = runner().run(argv, options);
    if (std::string why = _start_failure(argv, r); !why.empty()) throw CommandError(why);
    return r;
}

RunResult run_checked(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult r = runner().run(argv, options);
    if (std::string why = command_failure(argv, r); !why.empty()) throw CommandError(why);
    return r;
}

} // namespace brisvane
