#pragma once

#include "shared/clock.h"
#include "shared/config.h"
#include "shared/json_format.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace brisvane {

// A day profile that cannot be used: absent, or a number that is not one. The loop ends on it.
struct ProfileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The service's judge of the present moment: which day profile applies, how much of today has been used, and
// whether the limit, the night block or the hourly break applies now. The count lives only in the usage file and
// is read afresh for every question, so a restart loses nothing and no second copy can drift.
//
// The clock is trusted only once the system's time synchronisation has vouched for it: a manager told to wait
// does nothing, not even choose a profile, until then, because a clock set by hand would move every window.
class UsageManager {
public:
    static constexpr int UNIT = 60;
    static constexpr std::chrono::seconds TICK{5};
    static constexpr std::chrono::seconds NTP_RETRY{60};

    // Loads the configuration (its failure reaches the caller), chooses today's profile (which may wait for the
    // clock to be confirmed) and makes sure today's usage file exists and is protected.
    explicit UsageManager(bool wait_for_ntp = true);
    virtual ~UsageManager() = default;
    UsageManager(const UsageManager&) = delete;
    UsageManager& operator=(const UsageManager&) = delete;

    // The local time once trusted, with its fraction of a second.
    std::chrono::system_clock::time_point _get_now();
    LocalTime local_now();
    Date today();

    // Whole seconds used today according to the usage file; 0 when it is unreadable, from another day or broken.
    long long _load();

    // The profile of the current local weekday; null (and one log line) when it cannot be chosen.
    std::shared_ptr<const DayProfile> _load_profile();

    double _daily_limit_sec() const;
    // The minute of the hour at which the break starts; absent means no break.
    std::optional<double> _pomodoro_start() const;
    std::pair<TimeOfDay, TimeOfDay> _night_block_time() const;

    bool is_limit_exceeded();
    bool is_pomodoro_block_time();
    bool is_night_block_time();
    // Whether this is a minute at which the remaining time is logged (every tenth minute).
    bool is_notified();
    void notify_remaining_time();

    // One 5-second tick: counts it into today's usage file and waits it out.
    void add_minutes();

    // The configuration and the profile are each replaced whole, from other threads as well (the reload).
    std::shared_ptr<const Config> config() const;
    void set_config(Config config);
    std::shared_ptr<const DayProfile> profile() const;
    void set_profile(std::shared_ptr<const DayProfile> profile);

    bool is_ntp_synced_cache() const { return ntp_synced_.load(); }
    bool ntp_bypassed() const { return ntp_bypassed_.load(); }
    bool usage_readable() const { return usage_readable_.load(); }
    bool wait_for_ntp() const { return wait_for_ntp_; }

    // The latch with which the loop logs the remaining time once per notice minute.
    bool is_notify_remaining_time_cache = false;

protected:
    double _remaining_sec(long long used) const;

private:
    const bool wait_for_ntp_;
    std::atomic<bool> ntp_synced_{false};
    std::atomic<bool> ntp_bypassed_{false};
    std::atomic<bool> usage_readable_{true};

    mutable std::mutex mutex_;
    std::shared_ptr<const Config> config_;
    std::shared_ptr<const DayProfile> profile_;
};

// The command line's view: the same manager with the status record of `status` added.
class UsageManagerExtended : public UsageManager {
public:
    using UsageManager::UsageManager;

    // max(0, remaining whole minutes) with the usage file read again; absent when it is unreadable.
    std::optional<long long> remaining_minutes();

    // {limit_hours, used_seconds, remaining_minutes, usage_readable, ntp_verified}, in this order.
    ordered_json current_usage_status();
};

} // namespace brisvane
