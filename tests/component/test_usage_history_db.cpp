/*
 * Tests the SQLite-backed usage history store end to end against real files in temporary
 * directories. Each day is one row keyed by its date. Recording a date again overwrites every
 * column, and updated_at is stamped from the fake clock. fetch_all returns newest first, and
 * export_csv writes oldest first. A failure goes to notify.log under HOME and yields an empty
 * result, except that an export file that cannot be written throws to the caller. A second test
 * group checks how usage_minutes_text rounds seconds to minutes.
 */
#include "shared/usage_history_db.h"
#include "support/fakes.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;

namespace {

// Each test gets fresh temporary directories and HOME pointed at `home`, so log() reads whatever
// the store logged. The clock is fixed and installed through ScopedClock for the fixture's whole
// lifetime.
class UsageDBTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // Captured before SetUp changes HOME so TearDown can restore it. An unset HOME comes back as
    // an empty string, not as unset.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    FakeClock fake_clock{2025, 3, 14, 10, 0, 0};
    // Declared after fake_clock so it is built after it and destroyed before it.
    ScopedClock scoped_clock{fake_clock};
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    std::string log() const { return read_text(home / "notify.log"); }
    fs::path db_file() const { return dir / "usage_history.db"; }
};

// Keeps only the dates, in the order given, so ordering assertions compare short vectors.
std::vector<std::string> dates_of(const std::vector<UsageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.date);
    return out;
}

} // namespace

TEST_F(UsageDBTest, DefaultPathIsInTheInstallDirectory) {
    ScopedBaseDir base(dir.path());
    EXPECT_EQ(UsageDB::get_db_path(), dir / "usage_history.db");
    UsageDB db;
    EXPECT_EQ(db.db_path(), dir / "usage_history.db");
    // Constructing the store is enough to create its file.
    EXPECT_TRUE(fs::exists(db.db_path()));
}

TEST_F(UsageDBTest, RecordingADateAgainReplacesTheWholeRow) {
    UsageDB db(db_file());
    db.record("2025-03-14", 100, 32400, "weekday");
    fake_clock.set_local(2025, 3, 14, 10, 1, 5);
    // Limit and profile given as nullopt become null instead of keeping the earlier values, so the
    // whole row is replaced, not merged. 160.9 seconds is stored as 160 by truncation, and
    // updated_at moves to the new clock time.
    db.record("2025-03-14", 160.9, std::nullopt, std::nullopt);

    auto rows = db.fetch_all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (UsageRow{"2025-03-14", 160, std::nullopt, std::nullopt, "2025-03-14T10:01:05"}));
    EXPECT_EQ(db.fetch_day("2025-03-14"), rows[0]);
    EXPECT_FALSE(db.fetch_day("2025-03-13").has_value());
    // An empty log shows that nothing failed.
    EXPECT_EQ(log(), "");
}

TEST_F(UsageDBTest, AFinishedDayRecordedAfterMidnightStaysUnderItsOwnDate) {
    UsageDB db(db_file());
    // The clock has passed midnight, but the row is keyed by the date argument; only updated_at
    // follows the clock.
    fake_clock.set_local(2025, 3, 15, 0, 0, 3);
    db.record("2025-03-14", 86395, 32400, "weekday");
    EXPECT_EQ(db.fetch_day("2025-03-14"), (UsageRow{"2025-03-14", 86395, 32400, "weekday", "2025-03-15T00:00:03"}));
    EXPECT_FALSE(db.fetch_day("2025-03-15").has_value());
}

TEST_F(UsageDBTest, FetchAllIsNewestFirstAndKeepsTheMostRecentWhenLimited) {
    UsageDB db(db_file());
    // Inserted out of order, with one date from a different year, so ordering by the date text is
    // visible.
    const std::vector<std::string> inserted = {"2025-03-02", "2025-02-27", "2025-03-01", "2025-02-28", "2025-03-05",
                                               "2025-03-03", "2025-02-26", "2025-03-04", "2025-02-25", "2024-12-31"};
    for (const auto& d : inserted)
        db.record(d, 60, 36000, "weekend");
    const std::vector<std::string> newest_first = {"2025-03-05", "2025-03-04", "2025-03-03", "2025-03-02",
                                                   "2025-03-01", "2025-02-28", "2025-02-27", "2025-02-26",
                                                   "2025-02-25", "2024-12-31"};
    struct Case {
        std::optional<long long> limit;
        size_t expected;
    };
    // nullopt and 0 both mean no limit, and 25 exceeds the ten rows so all return. A limit of 7
    // yields the seven newest dates, not the first seven inserted.
    for (auto c : {Case{std::nullopt, 10}, Case{0, 10}, Case{7, 7}, Case{1, 1}, Case{25, 10}}) {
        SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
        EXPECT_EQ(dates_of(db.fetch_all(c.limit)),
                  std::vector<std::string>(newest_first.begin(), newest_first.begin() + c.expected));
    }
}

TEST(UsageMinutes, RoundsTheBinaryValueToOneDecimalWithTiesToEven) {
    struct Case {
        long long seconds;
        const char* text;
    };
    // Traced: 15 s is 0.25 min, a tie that rounds to even 0.2. 45 s is 0.75, which goes to 0.8.
    // 3599 s is about 59.98, which shows as 60.0. -15 s is -0.25, which goes to -0.2.
    for (auto c : {Case{0, "0.0"}, Case{15, "0.2"}, Case{45, "0.8"}, Case{90, "1.5"}, Case{3599, "60.0"},
                   Case{3, "0.1"},  // 0.05 is stored slightly above the tie
                   Case{9, "0.1"},  // 0.15 is stored slightly below it
                   Case{21, "0.3"}, // 0.35 likewise below
                   Case{27, "0.5"}, // 0.45 above
                   Case{86400, "1440.0"}, Case{-15, "-0.2"}}) {
        EXPECT_EQ(usage_minutes_text(c.seconds), c.text) << c.seconds << " s";
    }
}

TEST_F(UsageDBTest, ExportWritesOldestDayFirstByteForByte) {
    UsageDB db(db_file());
    // Rows are written out of date order with unrelated clock times, so the export can only be
    // ordered by date.
    fake_clock.set_local(2025, 3, 16, 21, 5, 0);
    db.record("2025-03-16", 3599, 36000, "weekend");
    fake_clock.set_local(2025, 3, 14, 9, 0, 0);
    db.record("2025-03-14", 15, std::nullopt, std::nullopt);
    fake_clock.set_local(2025, 3, 15, 23, 59, 59);
    db.record("2025-03-15", 45, 32400, "weekday");
    // A value this store never writes itself, as a tampered file could hold it.
    db.record("2025-03-17", 0, 0, "odd, \"quoted\"");

    fs::path out = dir / "history.csv";
    // The return value is the number of data rows. Null columns are written empty, lines end in
    // CRLF, and used_minutes comes from usage_minutes_text.
    EXPECT_EQ(db.export_csv(out), 4);
    EXPECT_EQ(read_text(out), "\xEF\xBB\xBF"
                              "date,used_seconds,used_minutes,limit_seconds,profile,updated_at\r\n"
                              "2025-03-14,15,0.2,,,2025-03-14T09:00:00\r\n"
                              "2025-03-15,45,0.8,32400,weekday,2025-03-15T23:59:59\r\n"
                              "2025-03-16,3599,60.0,36000,weekend,2025-03-16T21:05:00\r\n"
                              "2025-03-17,0,0.0,0,\"odd, \"\"quoted\"\"\",2025-03-15T23:59:59\r\n");
}

TEST_F(UsageDBTest, ExportOfAnEmptyOrUnreadableStoreWritesTheHeaderAlone) {
    const std::string header_only = "\xEF\xBB\xBF"
                                    "date,used_seconds,used_minutes,limit_seconds,profile,updated_at\r\n";
    UsageDB empty(db_file());
    // Existing content must be overwritten, not appended to.
    write_text(dir / "a.csv", "old content that must go");
    EXPECT_EQ(empty.export_csv(dir / "a.csv"), 0);
    EXPECT_EQ(read_text(dir / "a.csv"), header_only);
    EXPECT_EQ(log(), "");

    // The store's directory does not exist, so the fetch fails and is logged. The export still
    // writes the header and reports 0 rows.
    UsageDB unreadable(dir / "no-such-dir" / "usage_history.db");
    EXPECT_EQ(unreadable.export_csv(dir / "b.csv"), 0);
    EXPECT_EQ(read_text(dir / "b.csv"), header_only);
    EXPECT_NE(log().find("Failed to fetch usage: "), std::string::npos);
}

TEST_F(UsageDBTest, ExportToAMissingFolderFailsToTheCallerWithoutLogging) {
    UsageDB db(db_file());
    db.record("2025-03-14", 15, 32400, "weekday");
    // The parent folder is absent, so opening the output file fails. The error is thrown with the
    // system message, nothing is created and nothing is logged.
    fs::path target = dir / "missing" / "history.csv";
    try {
        db.export_csv(target);
        FAIL() << "export to a missing folder succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(log(), "");
}

TEST_F(UsageDBTest, EveryOperationLogsItsOwnFailureAndGivesNothing) {
    // The tray's view before the service ever created the file: the install directory is not there to write.
    UsageDB db(dir / "no-such-dir" / "usage_history.db");
    db.record("2025-03-14", 15, 32400, "weekday");
    EXPECT_TRUE(db.fetch_all().empty());
    EXPECT_FALSE(db.fetch_day("2025-03-14").has_value());
    const std::string text = log();
    // Each message is matched from the bracket that ends its log prefix. The constructor logs the
    // init failure, then each later call logs its own.
    for (const char* line : {"] Failed to init usage DB: unable to open database file\n",
                             "] Failed to record usage: unable to open database file\n",
                             "] Failed to fetch usage: unable to open database file\n",
                             "] Failed to fetch day: unable to open database file\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " missing from:\n" << text;
}

TEST_F(UsageDBTest, WaitsForALockThatAnotherConnectionHolds) {
    UsageDB db(db_file());
    db.record("2025-03-13", 5, 32400, "weekday");

    // A second connection holds an exclusive lock for about 300 ms on another thread. record must
    // wait for the lock to be released instead of failing, and both rows must exist afterwards.
    SQLite::Database other(db_file().string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE");
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    db.record("2025-03-14", 20, 32400, "weekday"); // would fail at once without the lock wait
    releaser.join();
    EXPECT_EQ(dates_of(db.fetch_all()), (std::vector<std::string>{"2025-03-14", "2025-03-13"}));
    EXPECT_EQ(log(), "");
}
