/*
 * Stores per-day DNS lookup totals per domain in an SQLite table keyed by (date, domain). Every
 * operation opens its own connection with a five-second busy timeout, so calls share nothing but
 * the path and the last reported failure. bump folds a tally's (domain, blocked) counts into one
 * row per domain and upserts them in a single transaction. top, prune and clear read or delete
 * rows. All failures go through _fail, which reports a message only when it differs from the
 * previous one.
 */
#include "shared/dns_stats_db.h"

#include "shared/clock.h"
#include "shared/log.h"
#include "shared/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>

namespace brisvane {

namespace {

// How long a connection waits for another one's lock before SQLite reports the database as busy.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Opens for reading and writing and creates the file when it is absent.
SQLite::Database _open(const std::filesystem::path& path) {
    return SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
}

} // namespace

std::filesystem::path get_dns_stats_db_path() {
    return get_base_dir() / DNS_STATS_DB_NAME;
}

DnsStatsDB::DnsStatsDB(std::optional<std::filesystem::path> db_path)
    : path_(db_path ? std::move(*db_path) : get_dns_stats_db_path()) {
    try {
        auto db = _open(path_);
        // IF NOT EXISTS lets the constructor run against an existing file. The (date, domain)
        // primary key is the conflict target of the upsert in bump.
        db.exec("CREATE TABLE IF NOT EXISTS domain_usage ("
                "date TEXT NOT NULL, "
                "domain TEXT NOT NULL, "
                "queries INTEGER NOT NULL DEFAULT 0, "
                "blocked INTEGER NOT NULL DEFAULT 0, "
                "PRIMARY KEY (date, domain))");
    } catch (const std::exception& e) {
        // A failure here is only reported. The object is still built, and each later call tries to
        // open the file again.
        _fail("init dns stats DB", e.what());
    }
}

void DnsStatsDB::bump(const std::string& date_iso, const DomainTally& counts) {
    if (counts.empty()) return;
    // One entry per domain: first is all lookups, second the blocked ones.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> folded;
    for (const auto& [key, n] : counts) {
        const auto& [domain, blocked] = key;
        if (domain.empty()) continue; // the root name has no domain to count under
        // {("a.com", false): 3, ("a.com", true): 2} folds into a.com with 5 queries, 2 of them
        // blocked.
        auto& sums = folded[domain];
        sums.first += n;
        if (blocked) sums.second += n;
    }
    // A tally that holds only root-name entries writes nothing and opens no connection.
    if (folded.empty()) return;
    try {
        auto db = _open(path_);
        SQLite::Transaction transaction(db);
        // On a key conflict the batch's counts, read through `excluded`, are added to the existing
        // row instead of replacing it.
        SQLite::Statement upsert(db, "INSERT INTO domain_usage (date, domain, queries, blocked) VALUES (?, ?, ?, ?) "
                                     "ON CONFLICT (date, domain) DO UPDATE SET "
                                     "queries = queries + excluded.queries, blocked = blocked + excluded.blocked");
        for (const auto& [domain, sums] : folded) {
            upsert.bind(1, date_iso);
            upsert.bind(2, domain);
            upsert.bind(3, sums.first);
            upsert.bind(4, sums.second);
            upsert.exec();
            // Resetting lets the one prepared statement be bound again for the next domain.
            upsert.reset();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        // The transaction rolled back on the way out: nothing of the batch was written.
        _fail("bump dns stats", e.what());
    }
}

std::vector<DomainStatsRow> DnsStatsDB::top(const std::string& date_iso, long long limit) {
    std::vector<DomainStatsRow> rows;
    try {
        auto db = _open(path_);
        SQLite::Statement query(db, "SELECT domain, queries, blocked FROM domain_usage WHERE date = ? "
                                    "ORDER BY queries DESC, domain ASC LIMIT ?");
        query.bind(1, date_iso);
        // The limit goes to SQLite as-is, and SQLite reads a negative LIMIT as no upper bound.
        query.bind(2, static_cast<std::int64_t>(limit));
        while (query.executeStep()) {
            rows.push_back({query.getColumn("domain").getString(), query.getColumn("queries").getInt64(),
                            query.getColumn("blocked").getInt64()});
        }
    } catch (const std::exception& e) {
        _fail("read dns stats", e.what());
        // On failure the caller gets an empty list, the same as for a day with no rows.
        return {};
    }
    return rows;
}

void DnsStatsDB::prune(std::optional<long long> keep_days) {
    const long long keep = keep_days.value_or(RETENTION_DAYS);
    try {
        // The cutoff is compared as text, which orders ISO dates correctly. With keep 14 on the
        // 20th of a month, the cutoff is the 6th: rows of the 6th stay and older ones go.
        const std::string cutoff = clock().today().add_days(int(-keep)).iso();
        auto db = _open(path_);
        SQLite::Statement del(db, "DELETE FROM domain_usage WHERE date < ?");
        del.bind(1, cutoff);
        del.exec();
    } catch (const std::exception& e) {
        _fail("prune dns stats", e.what());
    }
}

void DnsStatsDB::clear() {
    try {
        auto db = _open(path_);
        db.exec("DELETE FROM domain_usage");
    } catch (const std::exception& e) {
        _fail("clear dns stats", e.what());
    }
}

// Only the most recent message is remembered, so two alternating failures are each reported every
// time. Messages are compared as full text, including the operation's name.
void DnsStatsDB::_fail(std::string_view what, std::string_view err) {
    std::string message = "Failed to " + std::string(what) + ": " + std::string(err);
    // A locked or unreadable file fails every minute; one line says it.
    if (last_failure_ == message) return;
    notify(message);
    last_failure_ = std::move(message);
}

} // namespace brisvane
