/*
 * Checks that AppUsageDB adds up seconds per day, app and path and per app and window title, and
 * that it reads them back. It also covers how failures are reported and logged, how the store
 * behaves when its file is deleted, and where it puts its default database. Each test points HOME
 * at a temporary directory so that notify.log lands there for log_lines to read.
 */
#include "shared/app_usage_db.h"
#include "support/fakes.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace brisvane;
using namespace brisvane::testing;

namespace {

class AppUsageDBTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // Captured when the fixture is built, before SetUp changes HOME; if HOME was unset, TearDown
    // sets it to an empty string rather than removing it.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    fs::path db = dir / "app_usage.db";

    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    // Returns each line of notify.log with everything up to and including its first "] " removed,
    // so "[x] Failed to bump_app: ..." becomes "Failed to bump_app: ...". Every line is assumed to
    // end in a newline and to contain "] ".
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        if (!fs::exists(home / "notify.log")) return out;
        std::string text = read_text(home / "notify.log");
        for (size_t pos = 0, next; pos < text.size(); pos = next + 1) {
            next = text.find('\n', pos);
            out.push_back(text.substr(text.find("] ", pos) + 2, next - text.find("] ", pos) - 2));
        }
        return out;
    }
};

} // namespace

TEST_F(AppUsageDBTest, BumpsAddUpPerDayAppAndPath) {
    AppUsageDB store(db);
    store.bump_app("2025-03-14", "editor", "/usr/bin/editor", 5);
    // 5 + 4 = 9 seconds for this day, app and path.
    store.bump_app("2025-03-14", "editor", "/usr/bin/editor", 4.9); // the fraction is dropped
    store.bump_app("2025-03-14", "shell", std::nullopt, 3);
    store.bump_app("2025-03-14", "shell", "", 3);              // no path and the empty path are one row
    store.bump_app("2025-03-14", "editor", "/opt/editor", 20); // same name, other path: its own row
    store.bump_app("2025-03-13", "editor", "/usr/bin/editor", 100);

    // The order listed here is the order fetch_apps must return; the 2025-03-13 row is not
    // included.
    EXPECT_EQ(store.fetch_apps("2025-03-14"), (std::vector<AppUsageRow>{
                                                  {"editor", "/opt/editor", 20},
                                                  {"editor", "/usr/bin/editor", 9},
                                                  {"shell", "", 6},
                                              }));
    // A day with no bumps yields an empty vector, not an error.
    EXPECT_EQ(store.fetch_apps("2025-03-12"), std::vector<AppUsageRow>{});
    EXPECT_FALSE(store.last_error());
}

TEST_F(AppUsageDBTest, WindowTitlesPerApplication) {
    AppUsageDB store(db);
    store.bump_window("2025-03-14", "browser", "Inbox — Zoë", 5);
    store.bump_window("2025-03-14", "browser", "News", 15);
    store.bump_window("2025-03-14", "browser", "Inbox — Zoë", 5);
    store.bump_window("2025-03-14", "editor", "notes.txt", 50);
    // News comes first with 15 seconds ahead of Inbox with 5 + 5 = 10, so the order is not
    // alphabetical by title.
    EXPECT_EQ(store.fetch_windows("2025-03-14", "browser"),
              (std::vector<WindowUsageRow>{{"News", 15}, {"Inbox — Zoë", 10}}));
    EXPECT_EQ(store.fetch_windows("2025-03-14", "shell"), std::vector<WindowUsageRow>{});
}

// The parent directory does not exist, so opening fails and every later call fails. The three
// identical bump_app failures log once, and the two bump_window failures log once. The next
// bump_app logs again because a different failure came between, giving six lines in all.
TEST_F(AppUsageDBTest, TheSameFailureIsLoggedOnceUntilAnotherComesBetween) {
    AppUsageDB store(dir / "missing-dir" / "app_usage.db");
    for (int i = 0; i < 3; ++i)
        store.bump_app("2025-03-14", "a", std::nullopt, 5);
    store.bump_window("2025-03-14", "a", "t", 5);
    store.bump_window("2025-03-14", "a", "t", 5);
    store.bump_app("2025-03-14", "a", std::nullopt, 5);
    EXPECT_EQ(store.fetch_apps("2025-03-14"), std::vector<AppUsageRow>{});
    EXPECT_EQ(store.fetch_windows("2025-03-14", "a"), std::vector<WindowUsageRow>{});

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 6u);
    const char* expected[] = {"Failed to init app usage DB: ", "Failed to bump_app: ",   "Failed to bump_window: ",
                              "Failed to bump_app: ",          "Failed to fetch_apps: ", "Failed to fetch_windows: "};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    // last_error holds the text of the most recent logged failure, with no prefix.
    EXPECT_EQ(store.last_error(), lines.back());
}

// After the file is deleted, the next write leaves a new file without the table. Both later bumps
// fail the same way, so only one line is logged.
TEST_F(AppUsageDBTest, RemovedFileComesBackEmptyAndFailsThroughTheLatch) {
    AppUsageDB store(db);
    store.bump_app("2025-03-14", "a", std::nullopt, 5);
    fs::remove(db);
    store.bump_app("2025-03-14", "a", std::nullopt, 5);
    store.bump_app("2025-03-14", "a", std::nullopt, 5);
    EXPECT_TRUE(fs::exists(db));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to bump_app: no such table: app_usage");
}

TEST_F(AppUsageDBTest, DefaultPathIsPrivateToTheUser) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> saved_xdg = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The default path is resolved in the constructor, so XDG_DATA_HOME only needs to be set
    // around this line and can be restored straight after.
    AppUsageDB store;
    if (saved_xdg)
        setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(store.path(), home / "data" / "brisvane" / "app_usage.db");
    EXPECT_TRUE(fs::exists(store.path()));
    // Masked to the permission bits: the directory must be exactly owner read, write and execute
    // (0700).
    EXPECT_EQ(fs::status(store.path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}
