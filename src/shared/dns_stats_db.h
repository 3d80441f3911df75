#pragma once

#include "shared/domain_tally.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

inline constexpr const char* DNS_STATS_DB_NAME = "dns_stats.db";
inline constexpr int RETENTION_DAYS = 14;

// "dns_stats.db" in the install directory.
std::filesystem::path get_dns_stats_db_path();

struct DomainStatsRow {
    std::string domain;
    std::int64_t queries = 0;
    std::int64_t blocked = 0;
    bool operator==(const DomainStatsRow&) const = default;
};

// Daily lookup counts per registrable domain. Holds as little as it can: day totals only, pruned on every write.
// Every call opens its own short connection and reports its own failures (logging a repeated one once), so
// store objects are cheap to make per request and the database's locking arbitrates between processes.
class DnsStatsDB {
public:
    explicit DnsStatsDB(std::optional<std::filesystem::path> db_path = std::nullopt);

    // Adds one drained tally to the day, in one transaction that is rolled back whole on failure.
    void bump(const std::string& date_iso, const DomainTally& counts);
    // The day's rows, most lookups first, ties by domain.
    std::vector<DomainStatsRow> top(const std::string& date_iso, long long limit = 20);
    // Deletes rows dated before today (local calendar) minus `keep_days` (RETENTION_DAYS when absent).
    void prune(std::optional<long long> keep_days = std::nullopt);
    // Deletes every row of every day.
    void clear();

    const std::filesystem::path& path() const { return path_; }

private:
    void _fail(std::string_view what, std::string_view err);

    std::filesystem::path path_;
    std::optional<std::string> last_failure_;
};

} // namespace brisvane
