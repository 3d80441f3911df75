#include "shared/command_runner.h"

#include <atomic>

namespace brisvane {
namespace {
std::atomic<CommandRunner*> g_runner{nullptr};
}

CommandRunner& runner() {
    CommandRunner* r = g_runner.load();
    return r ? *r : system_runner();
}

ScopedRunner::ScopedRunner(CommandRunner& replacement) : previous_(g_runner.exchange(&replacement)) {}

ScopedRunner::~ScopedRunner() { g_runner.store(previous_); }

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += ' ';
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes count only in front of a quote: there each one is doubled and the quote escaped.
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes, '\\');
        // Trailing backslashes are doubled before the closing quote so that it is not escaped.
        if (quote) line.append(backslashes, '\\') += '"';
    }
    return line;
}

} // namespace brisvane
