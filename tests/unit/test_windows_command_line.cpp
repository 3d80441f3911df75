/*
 * Checks windows_command_line against a local reference splitter. Each case gives an argument
 * vector and the exact line expected. The test requires the joined line to match and splitting it
 * back to reproduce the original vector, so quoting and escaping are checked both ways.
 */
#include "shared/command_runner.h"

#include <gtest/gtest.h>

using namespace brisvane;
using Argv = std::vector<std::string>;

namespace {

// Splits a command line as the Microsoft C runtime does for a program's arguments.
Argv split_like_the_c_runtime(const std::string& line) {
    Argv args;
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted first because their meaning depends on what follows them.
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\')
                ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                // Before a quote, 2n backslashes become n. With an odd count the quote is literal;
                // for example, three backslashes and a quote yield one backslash and a quote.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Backslashes not followed by a quote are kept unchanged, so a\\b stays a\\b.
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        // A bare "" still pushes an empty argument, which the {"a", "", "b"} case relies on.
        args.push_back(arg);
    }
    return args;
}

} // namespace

TEST(WindowsCommandLine, QuotesOnlyWhereNeededAndSplitsBackIntoTheSameArguments) {
    struct Case {
        Argv argv;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{R"(C:\Program Files\brisvane\brisvane.exe)", "warning", "--reason", R"(say "stop", now)"},
         R"("C:\Program Files\brisvane\brisvane.exe" warning --reason "say \"stop\", now")"},
        {{"a", "", "b"}, R"(a "" b)"},
        {{R"(C:\dir with space\)"}, R"("C:\dir with space\\")"},
        {{R"(a\\b)", R"(a\"b)", R"(\\")"}, R"(a\\b a\\\"b \\\\\")"},
        {{"tab\there", "\xE2\x9A\xA0\xEF\xB8\x8F stop"}, "\"tab\there\" \"\xE2\x9A\xA0\xEF\xB8\x8F stop\""},
        {{R"(trailing\)", R"(no"space)"}, R"(trailing\ no\"space)"},
    };
    for (const auto& c : cases) {
        const std::string line = windows_command_line(c.argv);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(split_like_the_c_runtime(line), c.argv) << line;
    }
}
