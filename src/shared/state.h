#pragma once

#include "shared/clock.h"
#include "shared/json_format.h"
#include "shared/paths.h"

#include <optional>
#include <string>

namespace brisvane {

// The day's use: the only usage record enforcement trusts.
struct UsageData {
    std::string date; // YYYY-MM-DD, the local day the count belongs to
    long long seconds = 0;
};

// The usage file as parsed, whatever its shape; absent (and one log line) when it cannot be read or parsed.
std::optional<ordered_json> read_usage_file(const fs::path& path = usage_file_path());

// Writes the record on one line; failures are logged, never raised.
void update_usage_file(const UsageData& data, const fs::path& path = usage_file_path());

// Creates the usage file for `today` when it is missing, then locks it down world-readable.
// An existing file's content is never changed.
void protect_usage_file(const Date& today, const fs::path& path = usage_file_path());

// Hands an existing file to root / SYSTEM, readable by everybody (644) or by root alone (600).
void protect_file(const fs::path& path, bool world_readable = true);

// The configuration's `mode`, "normal" on any failure.
std::string get_mode(const fs::path& config = config_path());
// Sets `mode` in the configuration; failures reach the caller.
void set_mode(const std::string& mode, const fs::path& config = config_path());

// The configuration's `paused`, false on any failure.
bool get_paused(const fs::path& config = config_path());
// Sets `paused` in the configuration; failures reach the caller.
void set_paused(bool paused, const fs::path& config = config_path());

// The truth value of a JSON value: false, null, 0, "" and empty containers are false.
bool json_truthy(const ordered_json& value);

} // namespace brisvane
