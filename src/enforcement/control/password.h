#pragma once

#include "shared/json_format.h"
#include "shared/paths.h"

#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

inline constexpr int PBKDF2_ITERATIONS = 200000;
inline constexpr std::size_t PASSWORD_SALT_BYTES = 16;
inline constexpr std::size_t PASSWORD_KEY_BYTES = 32;
inline constexpr const char* SECRET_FILE = "auth.json";

// auth.json in the install directory.
fs::path secret_file_path();

// A new record {salt, hash, iterations} for `password`: a fresh random salt every call.
ordered_json hash_password(std::string_view password);

// Whether `password` matches `record`. The iteration count comes from the record (PBKDF2_ITERATIONS when
// absent), so old records keep verifying. Anything malformed gives false; this never throws.
bool verify_password(std::string_view password, const ordered_json& record) noexcept;
// The same for a password field straight off the wire, which is false unless it is a JSON string.
bool verify_password_field(const ordered_json& password, const ordered_json& record) noexcept;

// The stored record, read afresh from the file each call; absent when there is none, or (logged) when the file
// cannot be read or does not hold a JSON object.
std::optional<ordered_json> load_secret(const fs::path& path = secret_file_path());

// Replaces the stored record and makes the file root-only. Write failures reach the caller.
void save_secret(const ordered_json& record, const fs::path& path = secret_file_path());

bool is_password_set(const fs::path& path = secret_file_path());

// The iteration count of a record: an integer or integer text, PBKDF2_ITERATIONS when absent; absent when
// the value is anything else or below 1.
std::optional<int> record_iterations(const ordered_json& record);

} // namespace brisvane
