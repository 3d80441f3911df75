#pragma once

#include "shared/paths.h"

#include <optional>
#include <string>
#include <vector>

namespace brisvane {

// One day of the history as stored; NULL columns read as absent.
struct UsageRow {
    std::string date; // YYYY-MM-DD
    long long seconds = 0;
    std::optional<long long> limit_seconds;
    std::optional<std::string> profile;    // "weekday" or "weekend"
    std::optional<std::string> updated_at; // local YYYY-MM-DDTHH:MM:SS

    bool operator==(const UsageRow&) const = default;
};

// The daily usage history: one row per calendar day, for display, export and reporting only (enforcement
// trusts the usage file alone). Holds nothing but its path; every operation opens its own connection, so one
// object may be used from any thread and the tray may read while the service writes.
class UsageDB {
public:
    static constexpr const char* DB_NAME = "usage_history.db";
    // How long a connection waits for another connection's lock before its statement fails.
    static constexpr int LOCK_WAIT_MS = 5000;

    // usage_history.db in the install directory.
    static fs::path get_db_path();

    // Creates the table if needed; a failure is logged and the object is still usable (each call then logs).
    explicit UsageDB(fs::path db_path = get_db_path());

    const fs::path& db_path() const { return db_path_; }

    // Stores the day's running total (the last call of a day wins), the day's limit and profile, stamped with
    // the local time of the call. Fractions of seconds are dropped. Failures are logged, never raised.
    void record(const std::string& date_iso, double seconds, std::optional<long long> limit_seconds = std::nullopt,
                const std::optional<std::string>& profile = std::nullopt) const noexcept;

    // Rows newest first; at most `limit` of the most recent when `limit` is given and not 0. Empty on failure.
    std::vector<UsageRow> fetch_all(std::optional<long long> limit = std::nullopt) const;

    // The row of that date; absent when there is none or on failure.
    std::optional<UsageRow> fetch_day(const std::string& date_iso) const;

    // Writes every row, oldest day first, as UTF-8 CSV with a byte-order mark and CR LF line ends; returns the
    // number of data rows. Failures of the target file reach the caller.
    int export_csv(const fs::path& path) const;

private:
    fs::path db_path_;
};

// The minutes column of the export: seconds / 60 rounded to one decimal place on the exact binary value
// (an exact tie goes to the even digit), always with one digit after the point.
std::string usage_minutes_text(long long seconds);

} // namespace brisvane
