/*
 * Keeps one SQLite row per day of usage and exports the rows as CSV. Each operation opens a new
 * connection that waits up to LOCK_WAIT_MS for locks and runs in its own transaction, so calls
 * share nothing but the file path. A write replaces the whole row for its date, and reads turn
 * NULL columns into absent fields. Database failures are logged and yield empty results;
 * export_csv lets a failing target file reach the caller.
 */
#include "shared/usage_history_db.h"

#include "shared/atomic_file.h"
#include "shared/clock.h"
#include "shared/log.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace brisvane {
namespace {

// The date primary key keeps each day to one row and is the conflict target of UPSERT.
constexpr const char* CREATE_TABLE = "CREATE TABLE IF NOT EXISTS usage_history ("
                                     "date TEXT PRIMARY KEY, "
                                     "seconds INTEGER NOT NULL DEFAULT 0, "
                                     "limit_seconds INTEGER, "
                                     "profile TEXT, "
                                     "updated_at TEXT)";

// Every column is overwritten, so a later call with a smaller total or no limit replaces the
// earlier values instead of merging with them.
constexpr const char* UPSERT = "INSERT INTO usage_history (date, seconds, limit_seconds, profile, updated_at) "
                               "VALUES (?, ?, ?, ?, ?) "
                               "ON CONFLICT(date) DO UPDATE SET seconds = excluded.seconds, "
                               "limit_seconds = excluded.limit_seconds, profile = excluded.profile, "
                               "updated_at = excluded.updated_at";

constexpr const char* SELECT_COLUMNS = "SELECT date, seconds, limit_seconds, profile, updated_at FROM usage_history";

SQLite::Database _connect(const fs::path& path) {
    return SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, UsageDB::LOCK_WAIT_MS);
}

// Column indices follow the order in SELECT_COLUMNS, and the two must change together.
UsageRow _row(SQLite::Statement& st) {
    UsageRow row;
    row.date = st.getColumn(0).getString();
    row.seconds = st.getColumn(1).getInt64();
    if (!st.getColumn(2).isNull()) row.limit_seconds = st.getColumn(2).getInt64();
    if (!st.getColumn(3).isNull()) row.profile = st.getColumn(3).getString();
    if (!st.getColumn(4).isNull()) row.updated_at = st.getColumn(4).getString();
    return row;
}

std::string _local_iso_now() {
    std::string stamp = clock().local_now().timestamp(); // "YYYY-MM-DD HH:MM:SS"
    // Index 10 is the space between date and time, so the stamp becomes YYYY-MM-DDTHH:MM:SS.
    stamp[10] = 'T';
    return stamp;
}

std::string _csv_field(const std::string& value) {
    // Only values containing a comma, quote, CR or LF are quoted, and inner quotes are doubled, so
    // a"b becomes "a""b".
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace

fs::path UsageDB::get_db_path() {
    return get_base_dir() / DB_NAME;
}

UsageDB::UsageDB(fs::path db_path) : db_path_(std::move(db_path)) {
    try {
        auto db = _connect(db_path_);
        SQLite::Transaction tx(db);
        db.exec(CREATE_TABLE);
        tx.commit();
    } catch (const std::exception& e) {
        notify(std::string("Failed to init usage DB: ") + e.what());
    }
}

void UsageDB::record(const std::string& date_iso, double seconds, std::optional<long long> limit_seconds,
                     const std::optional<std::string>& profile) const noexcept {
    try {
        // A count that cannot be a whole number must not reach the table as garbage.
        if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
            throw std::invalid_argument("seconds is not a whole number: " + std::to_string(seconds));
        auto db = _connect(db_path_);
        SQLite::Transaction tx(db);
        SQLite::Statement st(db, UPSERT);
        st.bind(1, date_iso);
        // The check above keeps the value inside the int64 range. trunc drops the fraction toward
        // zero, so 59.9 becomes 59 and -1.5 becomes -1.
        st.bind(2, static_cast<std::int64_t>(std::trunc(seconds)));
        // An absent limit or profile is bound as NULL and reads back as absent.
        if (limit_seconds)
            st.bind(3, static_cast<std::int64_t>(*limit_seconds));
        else
            st.bind(3);
        if (profile)
            st.bind(4, *profile);
        else
            st.bind(4);
        st.bind(5, _local_iso_now());
        st.exec();
        tx.commit();
    } catch (const std::exception& e) {
        notify(std::string("Failed to record usage: ") + e.what());
    }
}

std::vector<UsageRow> UsageDB::fetch_all(std::optional<long long> limit) const {
    try {
        auto db = _connect(db_path_);
        SQLite::Transaction tx(db);
        // A limit of 0, or no limit, means no LIMIT clause; 7 returns the seven newest days.
        const bool limited = limit && *limit != 0;
        SQLite::Statement st(db, std::string(SELECT_COLUMNS) + " ORDER BY date DESC" + (limited ? " LIMIT ?" : ""));
        if (limited) st.bind(1, static_cast<std::int64_t>(*limit));
        std::vector<UsageRow> rows;
        while (st.executeStep())
            rows.push_back(_row(st));
        tx.commit();
        return rows;
    } catch (const std::exception& e) {
        notify(std::string("Failed to fetch usage: ") + e.what());
        return {};
    }
}

std::optional<UsageRow> UsageDB::fetch_day(const std::string& date_iso) const {
    try {
        auto db = _connect(db_path_);
        SQLite::Transaction tx(db);
        SQLite::Statement st(db, std::string(SELECT_COLUMNS) + " WHERE date = ?");
        st.bind(1, date_iso);
        std::optional<UsageRow> row;
        // The date is the primary key, so at most one row can match.
        if (st.executeStep()) row = _row(st);
        tx.commit();
        return row;
    } catch (const std::exception& e) {
        notify(std::string("Failed to fetch day: ") + e.what());
        return std::nullopt;
    }
}

int UsageDB::export_csv(const fs::path& path) const {
    // fetch_all logs and returns no rows on failure, so the export then writes only the header and
    // returns 0.
    std::vector<UsageRow> rows = fetch_all();
    // fetch_all returns newest first; sorting by the ISO date string puts the oldest day first.
    std::sort(rows.begin(), rows.end(), [](const UsageRow& a, const UsageRow& b) { return a.date < b.date; });

    std::string out = "\xEF\xBB\xBF";
    out += "date,used_seconds,used_minutes,limit_seconds,profile,updated_at\r\n";
    for (const auto& row : rows) {
        out += _csv_field(row.date) + ',';
        out += std::to_string(row.seconds) + ',';
        out += usage_minutes_text(row.seconds) + ',';
        // A number needs no quoting, and an absent limit leaves the field empty.
        out += (row.limit_seconds ? std::to_string(*row.limit_seconds) : "") + ',';
        out += _csv_field(row.profile.value_or("")) + ',';
        out += _csv_field(row.updated_at.value_or("")) + "\r\n";
    }
    // A failed export leaves the previous file whole rather than a torn one.
    write_file_atomic(path, out);
    return static_cast<int>(rows.size());
}

std::string usage_minutes_text(long long seconds) {
    // to_chars with a precision rounds the exact binary value and sends exact ties to the even digit.
    char buf[64];
    // For example 90 gives "1.5", 45 (0.75, an exact tie) gives "0.8", 15 (0.25) gives "0.2", and
    // 0 gives "0.0".
    auto result =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(seconds) / 60.0, std::chars_format::fixed, 1);
    return std::string(buf, result.ptr);
}

} // namespace brisvane
