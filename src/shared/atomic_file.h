#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brisvane {

// Replaces `path` with `content` so that a crash at any moment leaves either the old or the new file, never a
// torn one: a temporary file in the same directory is written, flushed, given the owner and permission bits of
// the file it replaces (or `new_file_mode` when there is none) and renamed into place. Throws on failure,
// leaving no temporary file behind.
void write_file_atomic(const std::filesystem::path& path, const std::string& content,
                       std::optional<std::filesystem::perms> new_file_mode = std::nullopt);

// Like write_file_atomic, but the new file is readable and writable by its owner alone from its first byte,
// whatever mode an earlier copy had (for secrets: password records, tokens, the device link).
void write_private_file(const std::filesystem::path& path, const std::string& content);

// Reads a whole file; throws std::system_error with an "[Errno N] text: 'path'" message when it cannot.
std::string read_file(const std::filesystem::path& path);

// The "[Errno N] text: 'path'" message for an errno value.
std::string errno_message(int err, const std::filesystem::path& path);

} // namespace brisvane
