/*
 * Formats each log line once, with a local timestamp and invalid UTF-8 replaced, then prints it
 * and appends it to the log file, rotating that file first once it reaches LOG_MAX_BYTES. A mutex
 * orders the threads of this process, and one O_APPEND write per line keeps lines from other
 * processes whole. notify absorbs every failure: it retries the console with an ASCII copy and
 * reports file errors on the console. StdoutToStderr redirects the standard output descriptor
 * until it is destroyed.
 */
#include "shared/log.h"

#include "shared/clock.h"
#include "shared/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace brisvane {
namespace {

std::mutex g_log_mutex;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t _utf8_length(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4,
    // while continuation bytes and 0xF8 and above give 0. For "é" (0xC3 0xA9), 0xC3 >> 5 is 6, so
    // the length is 2.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    // 0xC0 and 0xC1 could only encode values below 0x80, which already fit in one byte.
    if (n == 2 && c < 0xC2) return 0; // overlong
    return n;
}

bool _print(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
    return std::fflush(stdout) == 0;
}

void _append(const std::filesystem::path& file, const std::string& line) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
    std::string data = line + "\n";
    // One write, so concurrent appenders from other processes never split a line.
    ssize_t w = ::write(fd, data.data(), data.size());
    int err = errno;
    ::close(fd);
    if (w != static_cast<ssize_t>(data.size())) throw std::system_error(err, std::generic_category(), file.string());
}

} // namespace

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = _utf8_length(text, i);
        if (n == 0) {
            out += '?';
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string ascii_fallback(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        size_t n = _utf8_length(line, i);
        if (n == 1) out += line[i];
        else out += '?';
        // A valid multi-byte sequence becomes a single "?" (the two bytes of "é" give one), while
        // an invalid byte gives one "?" and advances by one.
        i += n ? n : 1;
    }
    return out;
}

void rotate_log(const std::filesystem::path& log_file) noexcept {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto size = fs::file_size(log_file, ec);
    if (ec || size < LOG_MAX_BYTES) return;
    auto gen = [&](int n) { return fs::path(log_file.string() + "." + std::to_string(n)); };
    // With LOG_BACKUP_COUNT 3 the steps are: delete .3, rename .2 to .3, rename .1 to .2, then
    // rename the log to .1. The highest number is cleared first so every rename has a free target.
    if (fs::exists(gen(LOG_BACKUP_COUNT), ec)) {
        fs::remove(gen(LOG_BACKUP_COUNT), ec);
        if (ec) return;
    }
    for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
        if (fs::exists(gen(n), ec)) {
            fs::rename(gen(n), gen(n + 1), ec);
            if (ec) return;
        }
    }
    fs::rename(log_file, gen(1), ec);
}

void notify(std::string_view content) noexcept {
    // The outer try keeps the noexcept promise, since an escaping exception, such as one from
    // building the line, would end the process.
    try {
        std::string line = "[" + clock().local_now().timestamp() + "] " + sanitize_utf8(content);
        std::lock_guard lock(g_log_mutex);
        try {
            if (!_print(line + "\n")) {
                // Clears the stream's error flag so that the retry and later lines are not refused
                // because of this failure.
                std::clearerr(stdout);
                if (!_print(ascii_fallback(line) + "\n")) std::clearerr(stdout);
            }
        } catch (...) {
        }
        try {
            auto file = log_file_path();
            rotate_log(file);
            _append(file, line);
        } catch (const std::exception& e) {
            try {
                if (!_print(std::string("Failed to write log: ") + e.what() + "\n")) std::clearerr(stdout);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

} // namespace brisvane

namespace brisvane {

StdoutToStderr::StdoutToStderr() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

StdoutToStderr::~StdoutToStderr() {
    // Flushes so that text written during the redirect reaches standard error before the original
    // descriptor returns. When dup failed, saved_ holds -1 and nothing is restored.
    std::fflush(stdout);
    if (saved_ >= 0) {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
}

} // namespace brisvane
