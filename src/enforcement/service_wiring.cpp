/*
 * Builds the ServiceParts the service loop uses, filling every slot with a call or factory into
 * the real DNS, storage, cloud, control and warning code. UsageHistory and DomainStats are thin
 * adapters that forward each part call to UsageDB and DnsStatsDB. Each factory lambda builds a
 * fresh object on every call, so the caller of a slot decides when instances exist and how many.
 */
#include "enforcement/service_wiring.h"

#include "enforcement/cloud/cloud_sync.h"
#include "enforcement/control/control_server.h"
#include "enforcement/dns/dns_enforcement.h"
#include "enforcement/dns/resolver_takeover.h"
#include "enforcement/warning_launcher.h"
#include "shared/dns_stats_db.h"
#include "shared/usage_history_db.h"

namespace brisvane {
namespace {

class UsageHistory : public UsageHistoryPart {
public:
    void record(const std::string& date_iso, long long seconds, long long limit_seconds,
                const std::string& profile) override {
        // Seconds are widened to double for UsageDB::record, while limit_seconds is passed as it
        // is.
        db_.record(date_iso, static_cast<double>(seconds), limit_seconds, profile);
    }
    std::vector<UsageRow> recent(int limit) override { return db_.fetch_all(limit); }

private:
    UsageDB db_;
};

class DomainStats : public DomainStatsPart {
public:
    std::filesystem::path db_path() const override { return db_.path(); }
    void bump(const std::string& date_iso, const DomainTally& counts) override { db_.bump(date_iso, counts); }
    void prune() override { db_.prune(); }
    std::vector<DomainStatsRow> top(const std::string& date_iso, long long limit) override {
        return db_.top(date_iso, limit);
    }

private:
    DnsStatsDB db_;
};

} // namespace

ServiceParts service_parts() {
    ServiceParts parts;
    parts.cleanup_legacy_hosts_block = [] { cleanup_legacy_hosts_block(); };
    // The wrapper drops restore_dns_redirect's boolean result, since the slot's type returns
    // nothing.
    parts.restore_dns_redirect = [] { restore_dns_redirect(); };
    parts.flush_dns_cache = [] { flush_dns_cache(); };
    parts.make_dns_enforcement = [] { return std::make_shared<DnsEnforcement>(); };
    parts.open_usage_history = [] { return std::make_shared<UsageHistory>(); };
    parts.open_domain_stats = [] { return std::make_shared<DomainStats>(); };
    parts.make_control_server = [](ReloadCallback on_config_reload, LinkCallback on_cloud_link) {
        return std::make_shared<ControlServer>(std::move(on_config_reload), std::move(on_cloud_link));
    };
    // The service's worker reports the tray's app totals from the outbox, so it gets no per-application store.
    parts.make_sync_worker = [](StatusProvider status, ReloadCallback reload, std::shared_ptr<UsageHistoryPart> history,
                                std::shared_ptr<DomainStatsPart> stats) -> std::shared_ptr<SyncWorkerPart> {
        // The null fourth argument fills the per-application store position. History and stats
        // come in as shared pointers, so the worker and the loop hold the same store objects.
        return std::make_shared<CloudSync>(std::move(status), std::move(reload), std::move(history), nullptr,
                                           std::move(stats));
    };
    // Passes the reason straight through, so a throw from the launcher reaches whoever called the
    // slot.
    parts.launch_warning_screen = [](const std::string& reason) { return launch_warning_screen(reason); };
    return parts;
}

} // namespace brisvane
