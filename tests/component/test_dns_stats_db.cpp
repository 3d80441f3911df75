/*
 * Exercises DnsStatsDB, a per-day SQLite store of domain lookup counts, against a file in a
 * temporary directory. HOME points at a second temporary directory, so the store's failure
 * messages land in a notify.log the test can read. A fake clock set to 2025-06-20 gives prune()
 * its notion of today. Results are read back two ways: log_lines() reads the messages, and dates()
 * opens an independent SQLite connection on the same file to list the days stored in domain_usage.
 */
#include "shared/clock.h"
#include "shared/dns_stats_db.h"
#include "shared/paths.h"
#include "support/fakes.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;

class DnsStatsDBTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // Captured when the fixture is built, before SetUp replaces HOME, so TearDown can put the
    // caller's value back; an unset HOME comes back as an empty string.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    FakeClock fake{2025, 6, 20, 12};
    ScopedClock scoped{fake};
    fs::path db_path = dir / "dns_stats.db";

    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }

    // A missing notify.log yields no lines, so a test that expects silence passes when nothing was
    // ever logged.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        if (!fs::exists(home / "notify.log")) return lines;
        std::istringstream in(read_text(home / "notify.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find("] ") + 2));
        return lines;
    }
    // Uses its own connection rather than the store, so it sees only what the store actually
    // committed to disk.
    std::vector<std::string> dates() const {
        SQLite::Database db(db_path.string());
        SQLite::Statement q(db, "SELECT DISTINCT date FROM domain_usage ORDER BY date");
        std::vector<std::string> out;
        while (q.executeStep())
            out.push_back(q.getColumn(0).getString());
        return out;
    }
};

TEST_F(DnsStatsDBTest, BumpFoldsBlockedAndAllowedIntoOneRowAndAdds) {
    DnsStatsDB store(db_path);
    // Keys are (domain, blocked) pairs; a.test has 3 allowed and 2 blocked, which fold into one
    // row of 5 lookups with 2 blocked.
    const DomainTally tally{{{"a.test", false}, 3}, {{"a.test", true}, 2}, {{"b.test", true}, 1}, {{"", false}, 9}};
    store.bump("2025-06-20", tally);
    EXPECT_EQ(store.top("2025-06-20"),
              (std::vector<DomainStatsRow>{{"a.test", 5, 2}, {"b.test", 1, 1}})); // the empty domain is skipped
    // A second bump of the same day adds to the stored row (5+5, 2+2), while the 2025-06-19 bump
    // starts an independent row for that day.
    store.bump("2025-06-20", tally);
    store.bump("2025-06-19", tally);
    EXPECT_EQ(store.top("2025-06-20"), (std::vector<DomainStatsRow>{{"a.test", 10, 4}, {"b.test", 2, 2}}));
    EXPECT_EQ(store.top("2025-06-19"), (std::vector<DomainStatsRow>{{"a.test", 5, 2}, {"b.test", 1, 1}}));
    EXPECT_TRUE(log_lines().empty());
}

// The constructor creates the file; deleting it afterwards shows that bumps with nothing countable
// never reopen or recreate it.
TEST_F(DnsStatsDBTest, NothingToCountOpensNothing) {
    DnsStatsDB store(db_path);
    fs::remove(db_path);
    store.bump("2025-06-20", {});
    // Entries with an empty domain are skipped, so this tally counts as empty just like {}.
    store.bump("2025-06-20", {{{"", false}, 4}, {{"", true}, 1}});
    EXPECT_FALSE(fs::exists(db_path));
}

TEST_F(DnsStatsDBTest, FailedBatchIsRolledBackWhole) {
    DnsStatsDB store(db_path);
    {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        // The trigger aborts any insert of z.test, which makes the second write of the batch fail
        // after a.test has already been written.
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON domain_usage WHEN NEW.domain = 'z.test' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    store.bump("2025-06-20", {{{"a.test", false}, 1}, {{"z.test", false}, 1}}); // a.test is written first
    // An empty day proves the a.test write was undone with the rest of the transaction, and the
    // SQLite error text ends up in the logged message.
    EXPECT_TRUE(store.top("2025-06-20").empty());
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Failed to bump dns stats: refused"}));
}

TEST_F(DnsStatsDBTest, TopOrdersByLookupsThenDomainWithinTheLimit) {
    DnsStatsDB store(db_path);
    store.bump("2025-06-20", {{{"x.test", false}, 5}, {{"y.test", false}, 7}, {{"w.test", false}, 5}});
    // x.test and w.test tie at 5, and the tie is broken by domain name, so w.test comes before
    // x.test; a limit of 2 then cuts x.test.
    EXPECT_EQ(store.top("2025-06-20", 2), (std::vector<DomainStatsRow>{{"y.test", 7, 0}, {"w.test", 5, 0}}));
    EXPECT_EQ(store.top("2025-06-20").size(), 3u);
    EXPECT_TRUE(store.top("2025-06-21").empty());
    EXPECT_TRUE(log_lines().empty()); // an empty day is not a failure
}

// With today 2025-06-20, the default prune drops 2025-06-05 but keeps 2025-06-06, fourteen days
// back; prune(0) keeps today alone.
TEST_F(DnsStatsDBTest, PruneKeepsTheRetentionWindowOfTheLocalCalendar) {
    DnsStatsDB store(db_path);
    for (const char* day : {"2025-06-05", "2025-06-06", "2025-06-19", "2025-06-20"})
        store.bump(day, {{{"a.test", false}, 1}});
    store.prune();
    EXPECT_EQ(dates(), (std::vector<std::string>{"2025-06-06", "2025-06-19", "2025-06-20"}));
    store.prune(0);
    EXPECT_EQ(dates(), (std::vector<std::string>{"2025-06-20"}));
}

TEST_F(DnsStatsDBTest, ClearRemovesEveryDay) {
    DnsStatsDB store(db_path);
    store.bump("2025-06-19", {{{"a.test", false}, 1}});
    store.bump("2025-06-20", {{{"b.test", true}, 1}});
    store.clear();
    EXPECT_TRUE(dates().empty());
}

TEST_F(DnsStatsDBTest, RepeatedFailureIsLoggedOnce) {
    // Every call fails to open the file. A message is logged only when it differs from the
    // previous one: the second read is silent, the clear breaks the run, and the read after it is
    // logged again.
    DnsStatsDB store(dir / "missing" / "dns_stats.db"); // cannot be created: the directory does not exist
    store.top("2025-06-20");
    store.top("2025-06-20");
    store.clear();
    store.top("2025-06-20");
    store.top("2025-06-20");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Failed to init dns stats DB: unable to open database file",
                                                     "Failed to read dns stats: unable to open database file",
                                                     "Failed to clear dns stats: unable to open database file",
                                                     "Failed to read dns stats: unable to open database file"}));
    EXPECT_TRUE(store.top("2025-06-20").empty());
}

TEST_F(DnsStatsDBTest, DefaultPathIsInTheInstallDirectory) {
    // ScopedBaseDir makes the temporary directory the install directory; the default constructor
    // both resolves the path there and creates the file.
    ScopedBaseDir base(dir.path());
    EXPECT_EQ(get_dns_stats_db_path(), dir / "dns_stats.db");
    DnsStatsDB store;
    EXPECT_EQ(store.path(), dir / "dns_stats.db");
    EXPECT_TRUE(fs::exists(dir / "dns_stats.db"));
}
