#pragma once

#include "shared/paths.h"

#include <optional>
#include <string>
#include <vector>

namespace brisvane {

inline constexpr const char* APP_DB_NAME = "app_usage.db";

// app_usage.db in the user data directory, which is private to the user: window titles are private.
fs::path get_app_db_path();

struct AppUsageRow {
    std::string app;
    std::string exe_path;
    long long seconds = 0;
    bool operator==(const AppUsageRow&) const = default;
};

struct WindowUsageRow {
    std::string title;
    long long seconds = 0;
    bool operator==(const WindowUsageRow&) const = default;
};

// Per day, the foreground seconds of each application and (when the user opted in) of each window title. Used by
// the tray's GUI thread only. No operation fails to its caller: a failed write is lost, a failed read is empty,
// and a failure is logged unless it repeats the last one logged, so a store that keeps failing on every tick
// does not fill the log.
class AppUsageDB {
public:
    // `db_path` defaults to get_app_db_path(). Creates the tables if needed.
    explicit AppUsageDB(std::optional<fs::path> db_path = std::nullopt);

    const fs::path& path() const { return path_; }

    // Adds the whole seconds (fraction dropped) to the day's row of (app, exe_path); no path is the empty path.
    void bump_app(const std::string& date_iso, const std::string& app, const std::optional<std::string>& exe_path,
                  double seconds);
    void bump_window(const std::string& date_iso, const std::string& app, const std::string& title, double seconds);

    // The day's rows, largest seconds first.
    std::vector<AppUsageRow> fetch_apps(const std::string& date_iso);
    std::vector<WindowUsageRow> fetch_windows(const std::string& date_iso, const std::string& app);

    // The last failure message logged, if any.
    const std::optional<std::string>& last_error() const { return last_error_; }

private:
    void _fail(const std::string& what, const std::string& err);

    fs::path path_;
    std::optional<std::string> last_error_;
};

} // namespace brisvane
