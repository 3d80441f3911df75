#pragma once

#include "enforcement/service_parts.h"
#include "enforcement/usage_manager.h"
#include "shared/config.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisvane {

// Warning texts shown in fullscreen mode.
inline constexpr const char* BLOCK_REASON = "Usage limit reached / Night block active";
inline constexpr const char* BREAK_REASON = "Break time (Pomodoro)";

// The body of the service process: brings the machine into a known state, starts the pieces around the loop, then
// every 5 seconds decides whether the machine may be used, enforces the limit, the night block and the break,
// counts the tick and once a minute writes the history.
class Service {
public:
    explicit Service(ServiceParts parts = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Runs the start sequence and the loop until a failure ends it. A failure to build the usage manager (missing
    // or malformed configuration) escapes; everything after that is logged and ends the loop normally.
    void start_loop();

    // Takes up a rewritten configuration; called from control-server and sync threads, one call at a time.
    void _reload_config();

    // {paused, ntp_state, agent_version, policy} for the sync worker.
    ordered_json _status();

    // `weekday` and `weekend` exactly as stored in the configuration file; {} when it cannot be read.
    static ordered_json _raw_policy();

    // Shows the fullscreen warning unless one is up already, whatever its reason.
    void _ensure_warning_shown(const std::string& reason);

    UsageManager* usage_manager() { return manager_.get(); }

private:
    void _start();
    void _run();
    // One tick; false when the loop is to end.
    bool _tick();
    void _enqueue(const std::string& kind);
    void _per_minute_work(const Date& current_date);

    // Declared so that the threaded pieces (control server, sync worker) go first and the manager and the reload
    // lock they call into go last.
    ServiceParts parts_;
    std::mutex reload_mutex_;
    std::unique_ptr<UsageManager> manager_;
    std::shared_ptr<DnsEnforcementPart> dns_;
    std::shared_ptr<UsageHistoryPart> history_;
    std::shared_ptr<DomainStatsPart> stats_;
    std::shared_ptr<SyncWorkerPart> sync_;
    std::shared_ptr<ControlServerPart> control_;
    // Touched by the main thread only.
    std::unique_ptr<ChildProcess> warning_process_;
    bool launcher_missing_logged_ = false;

    Date last_date_;
    int last_recorded_minute_ = -1;
    bool paused_logged_ = false;
};

// `brisvane service`: cancels a pending shutdown and runs the loop; a failure that escapes is logged as
// "Service Error: {e}". Returns the exit status (0).
int run_service(ServiceParts parts = {});

} // namespace brisvane
