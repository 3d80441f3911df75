#pragma once

#include "enforcement/cloud/outbox.h"
#include "enforcement/service_parts.h"
#include "shared/app_usage_db.h"
#include "shared/json_format.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisvane {

// The service's link to the cloud: on a thread of its own, once a minute while the machine is linked, one call that
// reports the machine's state, recent days and queued events, acknowledges the previous call's commands and applies
// the new ones. The enforcement loop only queues events here and never waits on the network.
class CloudSync : public SyncWorkerPart {
public:
    // Only `status_provider` is required. The outbox lives at its default path in the install directory.
    explicit CloudSync(StatusProvider status_provider, ReloadCallback on_config_reload = {},
                       std::shared_ptr<UsageHistoryPart> usage_db = {}, std::shared_ptr<AppUsageDB> app_db = {},
                       std::shared_ptr<DomainStatsPart> dns_stats_db = {});
    // Stops the worker and waits for it; a wait in progress ends at once, a call in flight runs to its time-out.
    ~CloudSync() override;
    CloudSync(const CloudSync&) = delete;
    CloudSync& operator=(const CloudSync&) = delete;

    // Starts the "cloud-sync" thread (once) and returns.
    void start() override;
    // Sets the stop signal: the worker ends at its next check, and a wait in progress ends at once.
    void stop();
    bool stopped() const;

    void enqueue(const std::string& kind) override;
    void enqueue(const std::string& kind, const ordered_json& detail);

    // One call with the given link record: sends, then applies the reply's commands. Returns the reply; what the
    // call raises reaches the caller.
    ordered_json sync_once(const ordered_json& link);

    // The worker loop on the calling thread, until the stop signal is set.
    void _run();
    // The results waiting to go out with the next call.
    const std::vector<ordered_json>& pending_acks() const { return pending_acks_; }
    Outbox& outbox() { return outbox_; }

    // Result text of one command; never throws.
    std::string _apply_command(const ordered_json& link, const ordered_json& command);

private:
    ordered_json _build_body(const ordered_json& events);
    ordered_json _usage_days();
    ordered_json _app_days();
    ordered_json _domain_days();
    std::string _apply_unlock(const ordered_json& link, const ordered_json& command);
    std::string _apply_policy(const ordered_json& link, const ordered_json& command);
    // Waits `seconds` unless stopped; true when the stop signal ended it.
    bool _wait(int seconds);

    StatusProvider status_provider_;
    ReloadCallback on_config_reload_;
    std::shared_ptr<UsageHistoryPart> usage_db_;
    std::shared_ptr<AppUsageDB> app_db_;
    std::shared_ptr<DomainStatsPart> dns_stats_db_;
    Outbox outbox_;
    // Orders this worker's own queueing against everybody else's (see the remote unlock).
    std::mutex event_mutex_;

    // Touched by the worker thread only.
    std::vector<ordered_json> pending_acks_;

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Puts a remote policy's `weekday` and `weekend` into the configuration file, keeping every other key and adding
// `paused` = false when missing; written under the configuration lock, then protected world-readable. Failures
// reach the caller.
void write_remote_policy(const ordered_json& policy, const fs::path& config = config_path());

} // namespace brisvane
