/*
 * Runs the service process. The start sequence puts DNS blocking in place before building the
 * usage manager, then opens the history and stats stores and starts the sync worker and control
 * server. After that, _run calls _tick until a tick returns false or throws. Each tick handles a
 * day change, pause, the night or limit block, and the break, then counts usage, and
 * _per_minute_work runs once per wall-clock minute to drain DNS counts and record history. The
 * threaded pieces call back into _reload_config (serialised by reload_mutex_) and _status.
 */
#include "enforcement/block_manager.h"

#include "enforcement/dns/dns_enforcement.h"
#include "enforcement/machine_actions.h"
#include "enforcement/trusted_clock.h"
#include "shared/app_version.h"
#include "shared/log.h"
#include "shared/state.h"

#include <cmath>

namespace brisvane {
namespace {

// The seconds of the usage record if it belongs to `day`; absent otherwise (another day, unreadable, broken).
std::optional<long long> _recorded_seconds(const Date& day) {
    // For example, {"date": today's ISO date, "seconds": 3725.9} reads as 3725. A record of today
    // without "seconds" reads as 0, while a non-numeric "seconds" reads as absent.
    auto record = read_usage_file();
    if (!record || !record->is_object()) return std::nullopt;
    auto date = record->find("date");
    if (date == record->end() || !date->is_string() || date->get<std::string>() != day.iso()) return std::nullopt;
    auto seconds = record->find("seconds");
    if (seconds == record->end()) return 0;
    if (!seconds->is_number()) return std::nullopt;
    return static_cast<long long>(std::floor(seconds->get<double>()));
}

} // namespace

Service::Service(ServiceParts parts) : parts_(std::move(parts)) {}

Service::~Service() = default;

void Service::start_loop() {
    _start();
    _run();
}

void Service::_start() {
    protect_file(config_path(), true);
    if (parts_.cleanup_legacy_hosts_block) parts_.cleanup_legacy_hosts_block();

    // If loading throws, a default-constructed Config is used so that the DNS part can still
    // start.
    Config early;
    try {
        early = load_config();
    } catch (const std::exception& e) {
        notify(std::string("Early config read failed (proxy starts with empty blocklist): ") + e.what());
        early = Config{};
    }

    // The hooks go in before any system state is changed, so every exit from here on puts the resolver back.
    if (parts_.make_dns_enforcement) dns_ = parts_.make_dns_enforcement();
    if (dns_) dns_->install_shutdown_hooks();
    // Runs only after the shutdown hooks above are installed.
    if (parts_.restore_dns_redirect) parts_.restore_dns_redirect();
    // Blocking works from here on, also while the manager waits for the clock.
    if (dns_) dns_->apply(_blocklist_of(early), _stats_enabled(early));

    // Nothing below starts before the clock is trusted: no counting, no control server, no cloud sync.
    manager_ = std::make_unique<UsageManager>(true);

    if (parts_.open_usage_history) history_ = parts_.open_usage_history();
    if (parts_.open_domain_stats) stats_ = parts_.open_domain_stats();
    if (stats_) protect_file(stats_->db_path(), false);

    if (parts_.make_sync_worker) {
        // Both callbacks capture `this` and run on the sync worker's thread. The factory may
        // return null, in which case nothing is started.
        sync_ = parts_.make_sync_worker([this] { return _status(); }, [this] { _reload_config(); }, history_, stats_);
        if (sync_) sync_->start();
    }
    if (parts_.make_control_server) {
        control_ = parts_.make_control_server([this] { _reload_config(); },
                                              [this](const std::string& kind) { _enqueue(kind); });
        if (control_) control_->start();
    }

    // Seeding with today keeps the first tick from treating startup as a day change.
    last_date_ = manager_->today();
    // -1 is never a real minute, so the first tick always does the per-minute work.
    last_recorded_minute_ = -1;
    paused_logged_ = false;
}

void Service::_run() {
    while (true) {
        try {
            if (!_tick()) return;
        } catch (const std::exception& e) {
            notify(std::string("Error happens: ") + e.what());
            return;
        }
    }
}

bool Service::_tick() {
    UsageManager& m = *manager_;
    const std::string mode = get_mode();
    const Date current_date = m.today();

    // On a new day the profile is reloaded and the usage file is rewritten with zero seconds for
    // the new date before anything is counted.
    if (current_date != last_date_) {
        notify("Day changed " + last_date_.iso() + " -> " + current_date.iso() + ": resetting usage");
        last_date_ = current_date;
        m.set_profile(m._load_profile());
        update_usage_file({current_date.iso(), 0});
        protect_usage_file(current_date);
    }

    // While paused, nothing is counted and no limit is enforced. Only the first paused tick logs
    // and queues "paused"; the first unpaused tick after it queues "resumed" once.
    if (get_paused()) {
        if (!paused_logged_) {
            notify("Enforcement paused: skipping limits/usage accumulation");
            _enqueue("paused");
            paused_logged_ = true;
        }
        clock().sleep_for(UsageManager::TICK);
        return true;
    }
    if (paused_logged_) _enqueue("resumed");
    paused_logged_ = false;

    // Night is checked first, so when both apply the event queued is "night_block".
    const bool night = m.is_night_block_time();
    if (night || m.is_limit_exceeded()) {
        _enqueue(night ? "night_block" : "limit_reached");
        // Either way this tick returns before add_minutes, so blocked time is not counted. A
        // failed shutdown ends the loop.
        if (mode == "fullscreen") {
            _ensure_warning_shown(BLOCK_REASON);
        } else {
            notify("shutdown time");
            try {
                shutdown_all();
            } catch (const std::exception& e) {
                notify(std::string("Shutdown failed ") + e.what());
                return false;
            }
        }
        clock().sleep_for(UsageManager::TICK);
        return true;
    }

    // Unlike the block above, this case falls through to counting, and a failed suspend ends the
    // loop.
    if (m.is_pomodoro_block_time()) {
        _enqueue("pomodoro_suspend");
        if (mode == "fullscreen") {
            _ensure_warning_shown(BREAK_REASON);
        } else {
            notify("suspend time");
            try {
                suspend_all();
            } catch (const std::exception& e) {
                notify(std::string("Suspend failed ") + e.what());
                return false;
            }
        }
        // The break does not stop counting.
    }

    // The cache flag latches the reminder, so it is sent once for each stretch in which
    // is_notified() holds and re-armed when it stops holding.
    if (m.is_notified()) {
        if (!m.is_notify_remaining_time_cache) {
            m.notify_remaining_time();
            m.is_notify_remaining_time_cache = true;
        }
    } else {
        m.is_notify_remaining_time_cache = false;
    }

    m.add_minutes();
    _per_minute_work(current_date);
    return true;
}

// Only the minute field of local time is compared, so the work runs on the first tick that sees a
// minute different from the last one handled.
void Service::_per_minute_work(const Date& current_date) {
    UsageManager& m = *manager_;
    const int minute = m.local_now().minute;
    if (minute == last_recorded_minute_) return;
    last_recorded_minute_ = minute;

    // Counts are drained only while stats are enabled in the current config. Drained counts are
    // discarded when there is no stats store to write them to.
    if (dns_ && _stats_enabled(*m.config())) {
        auto counts = dns_->drain_stats();
        if (counts && !counts->empty() && stats_) {
            stats_->bump(current_date.iso(), *counts);
            stats_->prune();
        }
    }

    if (history_) {
        // At the tick whose sleep crossed midnight the file still holds the finished day, recorded under that day;
        // a record of any other day is not written.
        if (auto seconds = _recorded_seconds(current_date)) {
            // weekday() values 0 to 4 are recorded as "weekday" and all others as "weekend".
            history_->record(current_date.iso(), *seconds, static_cast<long long>(m._daily_limit_sec()),
                             current_date.weekday() < 5 ? "weekday" : "weekend");
        }
    }
}

// Without a sync worker, events are dropped.
void Service::_enqueue(const std::string& kind) {
    if (sync_) sync_->enqueue(kind);
}

void Service::_ensure_warning_shown(const std::string& reason) {
    // A warning process still running (poll() false) is left alone even if it shows another
    // reason.
    if (warning_process_ && !warning_process_->poll()) return;
    notify("Showing fullscreen warning: " + reason);
    // The old handle is released before the launcher check, so a finished process is forgotten
    // even when nothing new can be launched.
    warning_process_.reset();
    if (!parts_.launch_warning_screen) {
        if (!launcher_missing_logged_) {
            notify("The fullscreen warning is not available in this build; nothing is shown");
            launcher_missing_logged_ = true;
        }
        return;
    }
    warning_process_ = parts_.launch_warning_screen(reason);
}

void Service::_reload_config() {
    // The lock makes a reload from the control server wait for one from the sync worker, and the
    // reverse.
    std::lock_guard lock(reload_mutex_);
    try {
        // A call before the manager exists ends up as a logged failed reload rather than a null
        // dereference.
        if (!manager_) throw std::runtime_error("the service is still starting");
        Config config = load_config();
        // The steps run in order; if one throws, the later ones are skipped but the earlier ones
        // stay applied.
        manager_->set_config(config);
        manager_->set_profile(manager_->_load_profile());
        if (dns_) dns_->apply(_blocklist_of(config), _stats_enabled(config));
        if (parts_.flush_dns_cache) parts_.flush_dns_cache();
        notify("Config reloaded via control server");
    } catch (const std::exception& e) {
        notify(std::string("Config reload failed: ") + e.what());
    }
}

ordered_json Service::_status() {
    ordered_json status;
    status["paused"] = get_paused();
    // The manager's flag only ever goes from false to true; until then every request asks the system afresh.
    status["ntp_state"] = manager_ && manager_->is_ntp_synced_cache() ? std::string(NTP_SYNCED) : ntp_state();
    status["agent_version"] = APP_VERSION;
    status["policy"] = _raw_policy();
    return status;
}

// Reads the file directly rather than the parsed Config, so the two schedules go out exactly as
// written. A non-object file or any read error gives {}.
ordered_json Service::_raw_policy() {
    ordered_json policy = ordered_json::object();
    try {
        ordered_json stored = read_config_json(config_path());
        if (!stored.is_object()) return policy;
        for (const char* key : {"weekday", "weekend"})
            if (auto it = stored.find(key); it != stored.end()) policy[key] = *it;
    } catch (const std::exception&) {
        return ordered_json::object();
    }
    return policy;
}

// cancel_shutdown runs before the service is built. A std::exception from either is logged, and
// the function still returns 0.
int run_service(ServiceParts parts) {
    try {
        cancel_shutdown();
        Service service(std::move(parts));
        service.start_loop();
    } catch (const std::exception& e) {
        notify(std::string("Service Error: ") + e.what());
    }
    return 0;
}

} // namespace brisvane
