#include "enforcement/service_wiring.h"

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
        db_.record(date_iso, static_cast<double>(seconds), limit_seconds, profile);
    }

private:
    UsageDB db_;
};

class DomainStats : public DomainStatsPart {
public:
    std::filesystem::path db_path() const override { return db_.path(); }
    void bump(const std::string& date_iso, const DomainTally& counts) override { db_.bump(date_iso, counts); }
    void prune() override { db_.prune(); }

private:
    DnsStatsDB db_;
};

} // namespace

ServiceParts service_parts() {
    ServiceParts parts;
    parts.cleanup_legacy_hosts_block = [] { cleanup_legacy_hosts_block(); };
    parts.restore_dns_redirect = [] { restore_dns_redirect(); };
    parts.flush_dns_cache = [] { flush_dns_cache(); };
    parts.make_dns_enforcement = [] { return std::make_shared<DnsEnforcement>(); };
    parts.open_usage_history = [] { return std::make_shared<UsageHistory>(); };
    parts.open_domain_stats = [] { return std::make_shared<DomainStats>(); };
    parts.make_control_server = [](ReloadCallback on_config_reload, LinkCallback on_cloud_link) {
        return std::make_shared<ControlServer>(std::move(on_config_reload), std::move(on_cloud_link));
    };
    parts.launch_warning_screen = [](const std::string& reason) { return launch_warning_screen(reason); };
    return parts;
}

} // namespace brisvane
