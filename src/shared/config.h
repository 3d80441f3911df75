#pragma once

#include "shared/json_format.h"
#include "shared/paths.h"

#include <functional>
#include <stdexcept>
#include <string>

namespace brisvane {

// A failure to read or understand the configuration; what() is the text the log lines quote.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int minutes() const { return hour * 60 + minute; }
    int seconds() const { return minutes() * 60; }
    auto operator<=>(const TimeOfDay&) const = default;
};

// One day's rules. The two numbers are kept as stored: a value that is not a number fails where it is used.
struct DayProfile {
    ordered_json daily_limit_hours;
    ordered_json pomodoro_start;
    TimeOfDay block_start;
    TimeOfDay block_end;
};

// The service's working configuration: the file's object, with the night times of both profiles converted.
struct Config {
    ordered_json raw;
    DayProfile weekday;
    DayProfile weekend;

    // Monday to Friday (0-4) take `weekday`, Saturday and Sunday `weekend`.
    const DayProfile& profile_for(int weekday_index) const { return weekday_index >= 5 ? weekend : weekday; }
};

// Reads `path` (relative to the install directory) into the working configuration; every failure throws
// ConfigError. Logs "Config file is read from {full_path}" first.
Config load_config(const std::string& path = "config.json");

// The service's lenient time conversion: "H:M" with blanks and a sign tolerated around each number.
TimeOfDay convert_time(const std::string& text);

// The editors' strict check: exactly "HH:MM", hour 00-23, minute 00-59.
bool validate_time(const std::string& text);

// Reads and parses the configuration file; throws (ConfigError or the parser's error).
ordered_json read_config_json(const fs::path& path = config_path());

// Writes the configuration crash-safely in `style`, keeping the file's owner and permission bits.
void write_config(const fs::path& path, const ordered_json& config, JsonStyle style);

// Read, change and rewrite the whole file under the process's configuration lock, so that concurrent writers
// inside one process never lose each other's changes. Failures reach the caller; a missing file is one, unless
// `missing_is_empty` lets the change start from an empty object.
void update_config(const fs::path& path, JsonStyle style, const std::function<void(ordered_json&)>& change,
                   bool missing_is_empty = false);

} // namespace brisvane
