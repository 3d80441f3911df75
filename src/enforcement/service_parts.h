#pragma once

#include "shared/command_runner.h"
#include "shared/dns_stats_db.h"
#include "shared/domain_tally.h"
#include "shared/json_format.h"
#include "shared/usage_history_db.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvane {

// The pieces the service loop drives but does not own: DNS enforcement, the stores, the cloud sync worker, the
// control server and the fullscreen warning launcher. Each slot is optional; an empty slot means the service runs
// without that piece and the loop skips its step. Wiring a real piece in means filling its slot, nothing else.

// Called by other threads to make the service take up a rewritten configuration.
using ReloadCallback = std::function<void()>;
// The service status record {paused, ntp_state, agent_version, policy}.
using StatusProvider = std::function<ordered_json()>;
// Hands an event name (agent_linked, agent_unlinked) to the sync worker.
using LinkCallback = std::function<void(const std::string& kind)>;

class DnsEnforcementPart {
public:
    virtual ~DnsEnforcementPart() = default;
    // Makes every exit of the process stop the proxy and put the resolver back.
    virtual void install_shutdown_hooks() = 0;
    // Arms on a non-empty list, disarms on an empty one, otherwise updates the running proxy.
    virtual void apply(const std::vector<std::string>& patterns, bool collect_stats) = 0;
    // The counts gathered since the last drain, the proxy starting afresh; absent while DNS blocking is not armed.
    // Taken from one proxy reference, so a reload that disarms meanwhile cannot make the caller fail.
    virtual std::optional<DomainTally> drain_stats() = 0;
};

class UsageHistoryPart {
public:
    virtual ~UsageHistoryPart() = default;
    // One row per day, replaced on every call.
    virtual void record(const std::string& date_iso, long long seconds, long long limit_seconds,
                        const std::string& profile) = 0;
    // The `limit` most recent days, newest first; empty on failure.
    virtual std::vector<UsageRow> recent(int limit) = 0;
};

// One day's lookups of one registrable domain.
class DomainStatsPart {
public:
    virtual ~DomainStatsPart() = default;
    virtual std::filesystem::path db_path() const = 0;
    virtual void bump(const std::string& date_iso, const DomainTally& counts) = 0;
    virtual void prune() = 0;
    // The day's rows, most lookups first (ties by domain), at most `limit`.
    virtual std::vector<DomainStatsRow> top(const std::string& date_iso, long long limit) = 0;
};

class SyncWorkerPart {
public:
    virtual ~SyncWorkerPart() = default;
    // Starts the worker's own thread and returns.
    virtual void start() = 0;
    // Stores the event for later sending and returns at once; never sends from the caller's thread.
    virtual void enqueue(const std::string& kind) = 0;
};

class ControlServerPart {
public:
    virtual ~ControlServerPart() = default;
    // Serves on its own threads and returns; a failure to bind is logged there.
    virtual void start() = 0;
};

struct ServiceParts {
    std::function<void()> cleanup_legacy_hosts_block;
    std::function<void()> restore_dns_redirect;
    std::function<void()> flush_dns_cache;
    std::function<std::shared_ptr<DnsEnforcementPart>()> make_dns_enforcement;
    std::function<std::shared_ptr<UsageHistoryPart>()> open_usage_history;
    std::function<std::shared_ptr<DomainStatsPart>()> open_domain_stats;
    std::function<std::shared_ptr<SyncWorkerPart>(StatusProvider, ReloadCallback, std::shared_ptr<UsageHistoryPart>,
                                                  std::shared_ptr<DomainStatsPart>)>
        make_sync_worker;
    std::function<std::shared_ptr<ControlServerPart>(ReloadCallback, LinkCallback)> make_control_server;
    // Starts the fullscreen warning in the user's session; null when nothing was started (no graphical session,
    // a failed launch). Throws when the warning process cannot be started at all.
    std::function<std::unique_ptr<ChildProcess>(const std::string& reason)> launch_warning_screen;
};

} // namespace brisvane
