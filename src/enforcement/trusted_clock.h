#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brisvane {

// Whether the operating system's own time synchronisation vouches for the local clock.
inline constexpr const char* NTP_SYNCED = "synced";
inline constexpr const char* NTP_UNSYNCED = "unsynced";
inline constexpr const char* NTP_UNKNOWN = "unknown";

// The largest offset from the time server that still counts as synchronised on macOS (inclusive).
inline constexpr double NTP_MAX_OFFSET_SEC = 5.0;

// The time server asked on macOS when /etc/ntp.conf names none: the system maker's public service.
inline constexpr const char* DARWIN_DEFAULT_TIME_SERVER = "time.apple.com";
inline constexpr const char* DARWIN_NTP_CONF = "/etc/ntp.conf";

// "synced", "unsynced" or "unknown" for this system. Never throws: every failure is logged and gives "unknown".
std::string ntp_state();

// True only when ntp_state() is "synced".
bool is_ntp_synced();

// macOS pieces, exposed so each step can be exercised with recorded tool output.
std::string _darwin_time_server(const std::filesystem::path& ntp_conf = DARWIN_NTP_CONF);
bool _is_root();
std::optional<bool> _darwin_auto_time();
std::optional<double> _sntp_offset(const std::string& server);
std::string _darwin_ntp_state();
// The same with the privilege and configuration file given, since whether the clock may be stepped depends on them.
std::string _darwin_ntp_state(bool as_root, const std::filesystem::path& ntp_conf);

// The offset in seconds found in sntp output, absent when it holds none.
std::optional<double> _parse_sntp_offset(const std::string& output);

} // namespace brisvane
