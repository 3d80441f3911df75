#include "shared/app_usage_db.h"
#include "shared/sqlite_tx.h"

#include "shared/log.h"


#include <cmath>
#include <stdexcept>

namespace brisvane {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;


long long _whole_seconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
        throw std::invalid_argument("cannot convert seconds to an integer: " + std::to_string(seconds));
    return static_cast<long long>(seconds);
}

} // namespace

fs::path get_app_db_path() {
    return get_user_data_dir() / APP_DB_NAME;
}

AppUsageDB::AppUsageDB(std::optional<fs::path> db_path) {
    try {
        path_ = db_path ? *db_path : get_app_db_path();
        in_transaction(path_, BUSY_TIMEOUT_MS, [](SQLite::Database& db) {
            db.exec("CREATE TABLE IF NOT EXISTS app_usage (date TEXT NOT NULL, app TEXT NOT NULL, "
                    "exe_path TEXT NOT NULL DEFAULT '', seconds INTEGER NOT NULL DEFAULT 0, "
                    "PRIMARY KEY (date, app, exe_path))");
            db.exec("CREATE TABLE IF NOT EXISTS window_usage (date TEXT NOT NULL, app TEXT NOT NULL, "
                    "title TEXT NOT NULL, seconds INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (date, app, title))");
        });
    } catch (const std::exception& e) {
        _fail("init app usage DB", e.what());
    }
}

void AppUsageDB::_fail(const std::string& what, const std::string& err) {
    std::string message = "Failed to " + what + ": " + err;
    if (last_error_ == message) return;
    last_error_ = message;
    notify(message);
}

void AppUsageDB::bump_app(const std::string& date_iso, const std::string& app,
                          const std::optional<std::string>& exe_path, double seconds) {
    try {
        const long long whole = _whole_seconds(seconds);
        in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement upsert(db, "INSERT INTO app_usage (date, app, exe_path, seconds) VALUES (?, ?, ?, ?) "
                                         "ON CONFLICT (date, app, exe_path) DO UPDATE SET seconds = seconds + "
                                         "excluded.seconds");
            upsert.bind(1, date_iso);
            upsert.bind(2, app);
            upsert.bind(3, exe_path.value_or(""));
            upsert.bind(4, static_cast<int64_t>(whole));
            upsert.exec();
        });
    } catch (const std::exception& e) {
        _fail("bump_app", e.what());
    }
}

void AppUsageDB::bump_window(const std::string& date_iso, const std::string& app, const std::string& title,
                             double seconds) {
    try {
        const long long whole = _whole_seconds(seconds);
        in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement upsert(db, "INSERT INTO window_usage (date, app, title, seconds) VALUES (?, ?, ?, ?) "
                                         "ON CONFLICT (date, app, title) DO UPDATE SET seconds = seconds + "
                                         "excluded.seconds");
            upsert.bind(1, date_iso);
            upsert.bind(2, app);
            upsert.bind(3, title);
            upsert.bind(4, static_cast<int64_t>(whole));
            upsert.exec();
        });
    } catch (const std::exception& e) {
        _fail("bump_window", e.what());
    }
}

std::vector<AppUsageRow> AppUsageDB::fetch_apps(const std::string& date_iso) {
    try {
        return in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement query(db, "SELECT app, exe_path, seconds FROM app_usage WHERE date = ? "
                                        "ORDER BY seconds DESC, app, exe_path");
            query.bind(1, date_iso);
            std::vector<AppUsageRow> rows;
            while (query.executeStep())
                rows.push_back(
                    {query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getInt64()});
            return rows;
        });
    } catch (const std::exception& e) {
        _fail("fetch_apps", e.what());
        return {};
    }
}

std::vector<WindowUsageRow> AppUsageDB::fetch_windows(const std::string& date_iso, const std::string& app) {
    try {
        return in_transaction(path_, BUSY_TIMEOUT_MS, [&](SQLite::Database& db) {
            SQLite::Statement query(db, "SELECT title, seconds FROM window_usage WHERE date = ? AND app = ? "
                                        "ORDER BY seconds DESC, title");
            query.bind(1, date_iso);
            query.bind(2, app);
            std::vector<WindowUsageRow> rows;
            while (query.executeStep())
                rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getInt64()});
            return rows;
        });
    } catch (const std::exception& e) {
        _fail("fetch_windows", e.what());
        return {};
    }
}

} // namespace brisvane
