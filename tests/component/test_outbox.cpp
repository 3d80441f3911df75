/*
 * Exercises Outbox, the SQLite file that holds data waiting for the cloud in three tables: queued
 * events, per-day app usage rows and remembered command nonces. Each test works on a file in a
 * temporary directory. HOME is redirected so that failures go to a notify.log the test can search.
 * A fake clock set to 2025-03-01 08:15:00 UTC drives event timestamps, pruning and nonce expiry.
 * Results are checked through the returned JSON or through count(), which queries the file over an
 * independent connection.
 */
#include "enforcement/cloud/outbox.h"
#include "support/fakes.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;

namespace {

class OutboxTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    FakeClock fake{2025, 3, 1, 8, 15, 0}; // UTC
    ScopedClock scoped{fake};
    fs::path db = dir / "cloud_outbox.db";

    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    std::string log() const { return fs::exists(home / "notify.log") ? read_text(home / "notify.log") : ""; }

    // Opens a fresh connection per call, so the count reflects committed rows regardless of the
    // Outbox object's own connection.
    long long count(const std::string& sql) {
        SQLite::Database raw(db.string());
        return raw.execAndGet(sql).getInt64();
    }
    // Collects the client_event_id of each event, the form that drop_events takes to acknowledge
    // them.
    static std::vector<std::string> ids(const ordered_json& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            out.push_back(e["client_event_id"]);
        return out;
    }
    static ordered_json rows(const char* text) { return ordered_json::parse(text); }
};

} // namespace

TEST_F(OutboxTest, DefaultPathIsInTheInstallDirectoryWithTheThreeTables) {
    ScopedBaseDir base{dir.path()};
    Outbox box;
    EXPECT_EQ(box.path(), dir / "cloud_outbox.db");
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                    "('outbox', 'app_days', 'seen_nonces')"),
              3);
}

// An event's id is its kind plus the occurred_at time in whole seconds. After 250 ms and then 750
// ms the clock still reads 08:15:00, so the second "paused" has the same id as the first and is
// dropped; after another second it reads 08:15:01.
TEST_F(OutboxTest, EventsAreOnePerKindAndSecondWithTheFirstDetailKept) {
    Outbox box(db);
    fake.advance(250ms);
    box.add_event("paused", {{"by", "remote unlock"}, {"note", "Zoë"}});
    fake.advance(500ms);
    box.add_event("paused");  // same second: ignored
    box.add_event("resumed"); // another kind in the same second: kept
    fake.advance(1s);
    // A null detail is stored as an empty object, as the check on events[2] shows.
    box.add_event("paused", ordered_json()); // next second: a second event

    auto events = box.take_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(dump_json(events[0], JsonStyle::OneLine),
              R"({"client_event_id": "paused-2025-03-01T08:15:00+00:00", "kind": "paused", )"
              R"("occurred_at": "2025-03-01T08:15:00+00:00", "detail": {"by": "remote unlock", "note": "Zoë"}})");
    EXPECT_EQ(events[1]["kind"], "resumed");
    EXPECT_EQ(events[2]["client_event_id"], "paused-2025-03-01T08:15:01+00:00");
    EXPECT_EQ(events[2]["detail"], ordered_json::object());
    // Stored as text with non-ASCII characters kept.
    SQLite::Database raw(db.string());
    EXPECT_EQ(raw.execAndGet("SELECT detail FROM outbox ORDER BY rowid LIMIT 1").getString(),
              R"({"by": "remote unlock", "note": "Zoë"})");
}

TEST_F(OutboxTest, UnknownKindIsRefusedAndLogged) {
    Outbox box(db);
    box.add_event("format_disk");
    EXPECT_EQ(box.take_events().size(), 0u);
    EXPECT_NE(log().find("Refusing to queue unknown event kind: format_disk"), std::string::npos);
}

TEST_F(OutboxTest, TakesTheOldestTwoHundredAndDropsOnlyWhatWasAccepted) {
    Outbox box(db);
    // 250 events one second apart starting at 08:15:00, alternating between two allowed kinds so
    // that no id repeats.
    for (int i = 0; i < 250; ++i) {
        box.add_event(i % 2 ? "night_block" : "limit_reached");
        fake.advance(1s);
    }
    auto first = box.take_events();
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first[0]["occurred_at"], "2025-03-01T08:15:00+00:00");
    // The batch holds the oldest 200: the last is 08:15:00 + 199 s = 08:18:19.
    EXPECT_EQ(first[199]["occurred_at"], "2025-03-01T08:18:19+00:00");
    EXPECT_EQ(box.take_events().size(), 200u) << "taking must not remove";

    // Dropping an empty list does nothing; dropping the first batch's ids leaves the 50 events
    // starting at 08:18:20 (200 s in).
    box.drop_events({});
    box.drop_events(ids(first));
    auto rest = box.take_events();
    ASSERT_EQ(rest.size(), 50u);
    EXPECT_EQ(rest[0]["occurred_at"], "2025-03-01T08:18:20+00:00");
    EXPECT_EQ(box.take_events(10).size(), 10u);
}

TEST_F(OutboxTest, AppDayIsReplacedWholeOrNotAtAll) {
    Outbox box(db);
    // The return value is the number of rows handled; exe_path may be absent.
    EXPECT_EQ(box.replace_app_day("2025-03-01", rows(R"([
        {"app": "a", "exe_path": "/a", "seconds": 1}, {"app": "b", "seconds": 2}, {"app": "c", "seconds": 3},
        {"app": "d", "seconds": 4}, {"app": "e", "seconds": 5}])")),
              5);
    EXPECT_EQ(box.replace_app_day("2025-02-28", rows(R"([{"app": "old", "seconds": 9}])")), 1);

    // A bad row anywhere rolls the whole day back.
    for (const char* bad : {R"([{"app": "x", "seconds": 1}, {"app": "y", "seconds": "abc"}])",
                            R"([{"app": "x", "seconds": 1}, "not a row"])", R"({"app": "x"})",
                            R"([{"app": "x", "seconds": {"n": 1}}])"}) {
        // Each bad input (a non-numeric string for seconds, a row that is not an object, an object
        // instead of an array, an object for seconds) returns 0 and leaves the five stored rows of
        // that day untouched.
        EXPECT_EQ(box.replace_app_day("2025-03-01", rows(bad)), 0) << bad;
        EXPECT_EQ(count("SELECT count(*) FROM app_days WHERE date = '2025-03-01'"), 5) << bad;
    }
    EXPECT_NE(log().find("Failed to store reported app usage: "), std::string::npos);

    // Three rows replace five; a repeated key keeps the later row; loose values are normalised.
    EXPECT_EQ(box.replace_app_day("2025-03-01", rows(R"([
        {"app": "Zoë", "exe_path": "/z", "seconds": 10}, {"app": "Zoë", "exe_path": "/z", "seconds": 30},
        {"seconds": null}, {"app": "n", "exe_path": null, "seconds": "12"}, {"app": "f", "seconds": 7.9}])")),
              5);
    // Of the five input rows, the two Zoë rows collapse to the later one (30 s). The row with null
    // seconds becomes app "" with 0 s. Seconds given as "12" becomes 12, 7.9 becomes 7, and a null
    // exe_path becomes "". The call still returned 5, though four rows are stored. Rows come back
    // newest date first and, within a day, by seconds from most to least.
    EXPECT_EQ(dump_json(box.take_app_days(), JsonStyle::OneLine),
              R"([{"date": "2025-03-01", "app": "Zoë", "exe_path": "/z", "seconds": 30}, )"
              R"({"date": "2025-03-01", "app": "n", "exe_path": "", "seconds": 12}, )"
              R"({"date": "2025-03-01", "app": "f", "exe_path": "", "seconds": 7}, )"
              R"({"date": "2025-03-01", "app": "", "exe_path": "", "seconds": 0}, )"
              R"({"date": "2025-02-28", "app": "old", "exe_path": "", "seconds": 9}])");
    EXPECT_EQ(box.take_app_days(2).size(), 2u);
    // An empty array empties the day and returns 0.
    EXPECT_EQ(box.replace_app_day("2025-03-01", ordered_json::array()), 0);
    EXPECT_EQ(count("SELECT count(*) FROM app_days WHERE date = '2025-03-01'"), 0);
}

TEST_F(OutboxTest, PruneKeepsTodayAndTheSevenDaysBeforeByUtcDate) {
    // Today is 2025-03-14 by UTC date, so the default window keeps 2025-03-07 and later and drops
    // 2025-03-06 and 2024-12-31; the future day 2025-03-15 stays.
    fake.set_local(2025, 3, 14, 23, 30); // the fake's local time is UTC
    Outbox box(db);
    box.replace_app_day("2025-03-15", rows(R"([{"app": "tomorrow", "seconds": 1}])"));
    box.replace_app_day("2025-03-07", rows(R"([{"app": "seventh", "seconds": 1}])"));
    box.replace_app_day("2025-03-06", rows(R"([{"app": "eighth", "seconds": 1}])"));
    box.replace_app_day("2024-12-31", rows(R"([{"app": "old", "seconds": 1}])"));
    box.prune_app_days();
    std::vector<std::string> left;
    for (const auto& r : box.take_app_days())
        left.push_back(r["date"]);
    EXPECT_EQ(left, (std::vector<std::string>{"2025-03-15", "2025-03-07"}));
    // With a window of 0 only today and later stay, which leaves the 2025-03-15 row alone.
    box.prune_app_days(0);
    EXPECT_EQ(box.take_app_days().size(), 1u);
}

TEST_F(OutboxTest, NoncesAreRememberedUntilTheirExpiryHasPassed) {
    Outbox box(db);
    // Whole seconds since the epoch, the unit remember_nonce takes for its expiry.
    const long long now = std::chrono::floor<std::chrono::seconds>(fake.now()).time_since_epoch().count();
    // True means the nonce is new and now remembered; false means it is already stored and
    // unexpired, also when asked through another Outbox on the same file.
    EXPECT_TRUE(box.remember_nonce("n1", now + 60));
    EXPECT_FALSE(box.remember_nonce("n1", now + 60));
    EXPECT_FALSE(Outbox(db).remember_nonce("n1", now + 60)) << "another object sees the same file";
    fake.advance(60s);
    EXPECT_FALSE(box.remember_nonce("n1", now + 60)) << "still the expiry second";
    fake.advance(1s);
    // One second past the expiry the old entry no longer counts, so the nonce is accepted and
    // remembered afresh.
    EXPECT_TRUE(box.remember_nonce("n1", now + 60));

    // An already expired command is remembered only until the next call.
    EXPECT_TRUE(box.remember_nonce("old", now - 10));
    // The expired entry was stored by the previous call but is gone by this one, so it is accepted
    // again.
    EXPECT_TRUE(box.remember_nonce("old", now - 10));
}

TEST_F(OutboxTest, FailuresAreLoggedAndAnsweredNeutrally) {
    // The parent directory does not exist, so every operation fails. Each must log its own message
    // and return its neutral answer: an empty array, 0 or false.
    Outbox box(dir / "no-such-dir" / "outbox.db");
    box.add_event("paused");
    EXPECT_EQ(box.take_events(), ordered_json::array());
    box.drop_events({"paused-x"});
    EXPECT_EQ(box.replace_app_day("2025-03-01", rows(R"([{"app": "a"}])")), 0);
    EXPECT_EQ(box.take_app_days(), ordered_json::array());
    box.prune_app_days();
    EXPECT_FALSE(box.remember_nonce("n", 1LL << 40));
    const std::string text = log();
    for (const char* line : {"Failed to init cloud outbox: ", "Failed to queue cloud event: ",
                             "Failed to read cloud outbox: ", "Failed to clear cloud outbox: ",
                             "Failed to store reported app usage: ", "Failed to read reported app usage: ",
                             "Failed to prune reported app usage: ", "Failed to record command nonce: "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(OutboxTest, WaitsForAnotherWriterInsteadOfFailing) {
    Outbox box(db);
    SQLite::Database other(db.string(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the database write lock on the other connection and holds it until the
    // COMMIT below.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO seen_nonces VALUES ('held', 1)");
    std::atomic<bool> done{false};
    bool fresh = false;
    std::thread writer([&] {
        fresh = box.remember_nonce("n", 1LL << 40);
        done = true;
    });
    // While the other connection holds the write lock, the operation waits rather than giving up.
    EXPECT_FALSE(wait_for([&] { return done.load(); }, 300ms));
    other.exec("COMMIT");
    writer.join();
    EXPECT_TRUE(fresh);
    // After the commit the write goes through: the nonce is reported new and stored exactly once.
    EXPECT_EQ(count("SELECT count(*) FROM seen_nonces WHERE nonce = 'n'"), 1);
}
