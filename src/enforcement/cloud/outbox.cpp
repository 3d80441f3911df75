/*
 * Keeps a SQLite store of queued cloud events, per-day app usage reported by the tray, and the
 * nonces of commands already seen. Each method takes the object's mutex and runs its statements
 * through in_transaction with a ten-second busy time-out, so calls from different threads of this
 * process never overlap. Events go in through add_event, come out in time order through
 * take_events and stay until drop_events removes them by client_event_id. App days are replaced
 * whole by replace_app_day, read by take_app_days and trimmed by prune_app_days. Database failures
 * are logged and turned into an empty or false result instead of being thrown.
 */
#include "enforcement/cloud/outbox.h"
#include "shared/sqlite_tx.h"

#include "shared/clock.h"
#include "shared/log.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace brisvane {
namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;

// IF NOT EXISTS lets the constructor run again against a store that already holds these tables.
const char* const CREATE_TABLES[] = {
    "CREATE TABLE IF NOT EXISTS outbox (client_event_id TEXT PRIMARY KEY, kind TEXT NOT NULL, occurred_at TEXT NOT "
    "NULL, detail TEXT)",
    "CREATE TABLE IF NOT EXISTS app_days (date TEXT NOT NULL, app TEXT NOT NULL, exe_path TEXT NOT NULL DEFAULT '', "
    "seconds INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (date, app, exe_path))",
    "CREATE TABLE IF NOT EXISTS seen_nonces (nonce TEXT PRIMARY KEY, expires_at INTEGER NOT NULL)",
};


// Seconds are floored, so a time 3725.9 seconds into a day gives the date's ISO text followed by
// "T01:02:05+00:00".
std::string _utc_iso_seconds(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto day = std::chrono::floor<std::chrono::days>(secs);
    Date date = Date::from_sys_days(day);
    long long in_day = (secs - day).count();
    char buf[40];
    std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld", in_day / 3600, in_day / 60 % 60, in_day % 60);
    return date.iso() + buf + "+00:00";
}

long long _unix_now() {
    return std::chrono::floor<std::chrono::seconds>(clock().now()).time_since_epoch().count();
}

// Missing or null gives empty text; a non-string is written as one-line JSON, so 5 becomes "5".
std::string _as_text(const ordered_json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return dump_json(*it, JsonStyle::OneLine);
}

// Missing or null gives 0 and floats are truncated. Text must parse up to trailing blanks: " 12 "
// gives 12, "12s" throws. Any other value throws, which ends the whole replace_app_day call.
long long _as_seconds(const ordered_json& row) {
    auto it = row.find("seconds");
    if (it == row.end() || it->is_null()) return 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return static_cast<long long>(u);
    } else if (it->is_number_integer()) {
        return it->get<long long>();
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    } else if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        size_t used = 0;
        long long v = 0;
        try {
            // stoll throws when there are no digits or the value is out of range; both cases
            // become used = 0 and reach the throw below.
            v = std::stoll(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != 0 && s.find_first_not_of(" \t\r\n", used) == std::string::npos) return v;
    }
    throw std::runtime_error("invalid seconds value: " + dump_json(*it, JsonStyle::OneLine));
}

} // namespace

// A failure to create the tables is only logged; the object is still built.
Outbox::Outbox(std::optional<fs::path> db_path) : path_(db_path ? *db_path : get_base_dir() / OUTBOX_DB) {
    std::lock_guard lock(mutex_);
    try {
        in_transaction(path_, BUSY_TIMEOUT_MS, [](SQLite::Database& db) {
            for (const char* sql : CREATE_TABLES)
                db.exec(sql);
        });
    } catch (const std::exception& e) {
        notify(std::string("Failed to init cloud outbox: ") + e.what());
    }
}

void Outbox::add_event(const std::string& kind, const ordered_json& detail) {
    // The kind is checked before the lock is taken, so unknown kinds never reach the database.
    if (std::find(AGENT_EVENT_KINDS.begin(), AGENT_EVENT_KINDS.end(), kind) == AGENT_EVENT_KINDS.end()) {
        notify("Refusing to queue unknown event kind: " + kind);
        return;
    }
    std::lock_guard lock(mutex_);
    try {
        // One timestamp serves both occurred_at and the id, which is the kind, a dash and this
        // text.
        const std::string occurred_at = _utc_iso_seconds(clock().now());
        const std::string detail_text =
            dump_json(detail.is_null() ? ordered_json::object() : detail, JsonStyle::OneLine);
        in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            // One event per kind and second: a repeat keeps the first one's detail.
            SQLite::Statement insert(db, "INSERT OR IGNORE INTO outbox (client_event_id, kind, occurred_at, detail) "
                                         "VALUES (?, ?, ?, ?)");
            insert.bind(1, kind + "-" + occurred_at);
            insert.bind(2, kind);
            insert.bind(3, occurred_at);
            insert.bind(4, detail_text);
            insert.exec();
        });
    } catch (const std::exception& e) {
        notify(std::string("Failed to queue cloud event: ") + e.what());
    }
}

ordered_json Outbox::take_events(int limit) {
    std::lock_guard lock(mutex_);
    try {
        return in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement query(db, "SELECT client_event_id, kind, occurred_at, detail FROM outbox "
                                        "ORDER BY occurred_at ASC, rowid ASC LIMIT ?");
            // Events are only read here; until drop_events removes them, every later call returns
            // them again.
            query.bind(1, limit);
            ordered_json events = ordered_json::array();
            while (query.executeStep()) {
                ordered_json detail = ordered_json::object();
                if (!query.getColumn(3).isNull()) {
                    std::string text = query.getColumn(3).getString();
                    // A detail that no longer parses must not hold back every event queued after it.
                    if (!text.empty()) detail = ordered_json::parse(text, nullptr, false);
                    if (detail.is_discarded()) detail = ordered_json::object();
                }
                events.push_back(ordered_json{{"client_event_id", query.getColumn(0).getString()},
                                              {"kind", query.getColumn(1).getString()},
                                              {"occurred_at", query.getColumn(2).getString()},
                                              {"detail", std::move(detail)}});
            }
            return events;
        });
    } catch (const std::exception& e) {
        notify(std::string("Failed to read cloud outbox: ") + e.what());
        return ordered_json::array();
    }
}

void Outbox::drop_events(const std::vector<std::string>& client_event_ids) {
    // An empty list returns without locking or opening the store.
    if (client_event_ids.empty()) return;
    std::lock_guard lock(mutex_);
    try {
        in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement remove(db, "DELETE FROM outbox WHERE client_event_id = ?");
            // reset lets the one prepared statement be reused; an id not in the table deletes
            // nothing.
            for (const auto& id : client_event_ids) {
                remove.bind(1, id);
                remove.exec();
                remove.reset();
            }
        });
    } catch (const std::exception& e) {
        notify(std::string("Failed to clear cloud outbox: ") + e.what());
    }
}

int Outbox::replace_app_day(const std::string& date, const ordered_json& rows) {
    std::lock_guard lock(mutex_);
    try {
        // Thrown inside the try, so a non-array is logged and gives 0 without touching the store.
        if (!rows.is_array()) throw std::runtime_error("rows must be a list");
        in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            // The tray reports running totals, so the day is replaced, never added to.
            SQLite::Statement clear(db, "DELETE FROM app_days WHERE date = ?");
            clear.bind(1, date);
            clear.exec();
            SQLite::Statement insert(db, "INSERT OR REPLACE INTO app_days (date, app, exe_path, seconds) "
                                         "VALUES (?, ?, ?, ?)");
            for (const auto& row : rows) {
                if (!row.is_object())
                    throw std::runtime_error("row is not an object: " + dump_json(row, JsonStyle::OneLine));
                insert.bind(1, date);
                insert.bind(2, _as_text(row, "app"));
                insert.bind(3, _as_text(row, "exe_path"));
                insert.bind(4, static_cast<int64_t>(_as_seconds(row)));
                insert.exec();
                insert.reset();
            }
        });
        // Counts the rows given, including any that replaced an earlier row of the same report.
        return static_cast<int>(rows.size());
    } catch (const std::exception& e) {
        notify(std::string("Failed to store reported app usage: ") + e.what());
        return 0;
    }
}

ordered_json Outbox::take_app_days(int limit) {
    std::lock_guard lock(mutex_);
    try {
        return in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement query(db, "SELECT date, app, exe_path, seconds FROM app_days "
                                        "ORDER BY date DESC, seconds DESC LIMIT ?");
            query.bind(1, limit);
            ordered_json rows = ordered_json::array();
            while (query.executeStep()) {
                rows.push_back(ordered_json{{"date", query.getColumn(0).getString()},
                                            {"app", query.getColumn(1).getString()},
                                            {"exe_path", query.getColumn(2).getString()},
                                            {"seconds", query.getColumn(3).getInt64()}});
            }
            return rows;
        });
    } catch (const std::exception& e) {
        notify(std::string("Failed to read reported app usage: ") + e.what());
        return ordered_json::array();
    }
}

void Outbox::prune_app_days(int keep_days) {
    std::lock_guard lock(mutex_);
    try {
        // The cutoff is counted from today's UTC date: with keep_days 7 on the 10th it is the 3rd,
        // so the 3rd to the 10th are kept.
        Date today = Date::from_sys_days(std::chrono::floor<std::chrono::days>(clock().now()));
        const std::string cutoff = today.add_days(-keep_days).iso();
        in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement remove(db, "DELETE FROM app_days WHERE date < ?");
            remove.bind(1, cutoff);
            remove.exec();
        });
    } catch (const std::exception& e) {
        notify(std::string("Failed to prune reported app usage: ") + e.what());
    }
}

bool Outbox::remember_nonce(const std::string& nonce, long long expires_at) {
    std::lock_guard lock(mutex_);
    try {
        return in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            // Expired nonces are removed first, so a nonce is accepted again once its expires_at
            // has passed; the strict comparison keeps one that expires this very second.
            SQLite::Statement expire(db, "DELETE FROM seen_nonces WHERE expires_at < ?");
            expire.bind(1, static_cast<int64_t>(_unix_now()));
            expire.exec();
            SQLite::Statement insert(db, "INSERT OR IGNORE INTO seen_nonces (nonce, expires_at) VALUES (?, ?)");
            insert.bind(1, nonce);
            insert.bind(2, static_cast<int64_t>(expires_at));
            // exec reports changed rows: 1 for a new nonce, 0 for a repeat that INSERT OR IGNORE
            // skipped, so true means a first sighting.
            return insert.exec() > 0;
        });
    } catch (const std::exception& e) {
        notify(std::string("Failed to record command nonce: ") + e.what());
        // A store failure gives false, the same answer as a repeated nonce.
        return false;
    }
}

} // namespace brisvane
