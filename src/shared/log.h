#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisvane {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 3;

// Logs one line "[YYYY-MM-DD HH:MM:SS] content" to standard output and appends it to notify.log in the
// home directory. Never throws: a failed log write must not end the caller.
void notify(std::string_view content) noexcept;

// Shifts notify.log to .1, .1 to .2, .2 to .3 (dropping the old .3) once it has reached LOG_MAX_BYTES.
// Failures stop the rotation silently; the next line tries again.
void rotate_log(const std::filesystem::path& log_file) noexcept;

// The line with every non-ASCII character replaced by "?", for consoles that cannot print the original.
std::string ascii_fallback(std::string_view line);

// `text` with every byte that is not part of valid UTF-8 replaced by "?".
std::string sanitize_utf8(std::string_view text);

} // namespace brisvane

namespace brisvane {

// Sends everything written to standard output to standard error for the lifetime of the object, so that a
// command's result stays alone on standard output while its log lines still reach the terminal.
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int saved_ = -1;
};

} // namespace brisvane
