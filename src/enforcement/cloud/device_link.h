#pragma once

#include "enforcement/control/password.h"
#include "shared/json_format.h"
#include "shared/paths.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane {

inline constexpr const char* DEVICE_FILE = "device.json";
inline constexpr const char* OUTBOX_DB = "cloud_outbox.db";
inline constexpr std::size_t REPORTER_TOKEN_BYTES = 32;
inline constexpr int SYNC_INTERVAL_SEC = 60;
inline constexpr int BACKOFF_MAX_SEC = 1800;
inline constexpr int MAX_EVENTS = 200;
inline constexpr int BACKFILL_DAYS = 7;
inline constexpr int MAX_APP_ROWS = 500;
inline constexpr int MAX_DOMAIN_ROWS = 500;
inline constexpr int MINUTES_PER_DAY = 1440;
inline constexpr std::array<std::string_view, 8> AGENT_EVENT_KINDS = {
    "paused",           "resumed",      "night_block",    "limit_reached",
    "pomodoro_suspend", "agent_linked", "agent_unlinked", "clock_unverified",
};

// The bounds that any remote policy must keep, however well it is signed.
struct RemoteCaps {
    int MIN_DAILY_LIMIT_HOURS = 1;
    int MAX_BLOCK_MINUTES = 1380;
};
inline constexpr RemoteCaps REMOTE_CAPS{};

// device.json in the install directory.
fs::path device_file_path();

// The link record, read afresh; absent when not linked, or (logged) when the file cannot be read or parsed.
std::optional<ordered_json> load_device(const fs::path& path = device_file_path());

// Replaces the link record and makes the file root-only. Write failures reach the caller.
void save_device(const ordered_json& record, const fs::path& path = device_file_path());

// Removes the link; a missing file is fine, other failures are logged.
void clear_device(const fs::path& path = device_file_path());

bool is_linked(const fs::path& path = device_file_path());

// A fresh reporter token: 32 random bytes as 64 lowercase hex digits.
std::string new_reporter_token();

// The current link's reporter token; absent when not linked or the link has none.
std::optional<std::string> reporter_token(const fs::path& path = device_file_path());

// {control_salt, control_iterations} of the control password record, or an empty object when none is set.
ordered_json signing_parameters(const fs::path& secret_path = secret_file_path());

// The exact text that a signed command's MAC covers: five lines, the payload in the canonical JSON form.
std::string _canonical(long long device_id, std::string_view action, std::string_view nonce, long long expires_at,
                       const ordered_json& payload);

// Whether `command` carries a valid MAC for this device. `device_id` must be the id stored in device.json, never
// one taken from the command. False without a password record. Throws only when `expires_at` or `device_id`
// cannot be read as an integer.
bool verify_mac(const ordered_json& device_id, const ordered_json& command,
                const fs::path& secret_path = secret_file_path());

// Minutes since midnight of "H:M" text (hour 0-23, minute 0-59, digits only); absent for anything else.
std::optional<int> _minute_of_day(const ordered_json& value);

// Length of the block window in minutes; a window across midnight wraps, equal ends are a whole day.
std::optional<int> blocked_minutes(const ordered_json& start_at, const ordered_json& end_at);

// Whether a remote policy keeps REMOTE_CAPS in both day profiles.
bool within_caps(const ordered_json& policy);

} // namespace brisvane
