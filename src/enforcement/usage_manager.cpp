/*
 * Answers the enforcement loop's questions about the present: whether today's limit is used up,
 * whether the night block or the hourly break applies, and it counts each tick into the usage
 * file. Every clock reading goes through _get_now, which blocks until NTP confirms the clock
 * unless the manager was told not to wait. Every usage figure is read from the file anew by _load.
 * The configuration and day profile are shared pointers swapped under one mutex, so readers keep a
 * whole snapshot while another thread replaces them.
 */
#include "enforcement/usage_manager.h"

#include "enforcement/trusted_clock.h"
#include "shared/log.h"
#include "shared/state.h"

#include <cmath>

namespace brisvane {
namespace {

using namespace std::chrono;

// A profile number as stored; booleans and texts are not numbers, whatever a JSON reader would make of them.
std::optional<double> _profile_number(const ordered_json& value, const char* key, bool absent_allowed) {
    // Null yields no number only where absence is allowed; for a required key such as
    // DAILY_LIMIT_HOURS, a null throws ProfileError like any other non-number.
    if (value.is_number()) return value.get<double>();
    if (value.is_null() && absent_allowed) return std::nullopt;
    throw ProfileError(std::string(key) + " is not a number: " + dump_json(value, JsonStyle::OneLine));
}

long long _record_seconds(const ordered_json& record) {
    auto it = record.find("seconds");
    if (it == record.end()) return 0;
    if (!it->is_number()) throw std::runtime_error("seconds is not a number: " + dump_json(*it, JsonStyle::OneLine));
    // Fractions are floored, so 12.9 counts as 12 seconds, and a record without seconds counts as
    // 0.
    return static_cast<long long>(std::floor(it->get<double>()));
}

} // namespace

UsageManager::UsageManager(bool wait_for_ntp) : wait_for_ntp_(wait_for_ntp) {
    // The configuration must be in place first because _load_profile reads it through config().
    // Choosing the profile may block on NTP, and a failure there leaves profile_ null instead of
    // throwing.
    config_ = std::make_shared<const Config>(load_config());
    profile_ = _load_profile();
    protect_usage_file(today());
}

system_clock::time_point UsageManager::_get_now() {
    // Both flags latch: once synced or bypassed, the manager never calls ntp_state again.
    if (ntp_synced_.load() || ntp_bypassed_.load()) return clock().now();
    while (true) {
        std::string state = ntp_state();
        if (state == NTP_SYNCED) {
            ntp_synced_.store(true);
            return clock().now();
        }
        // Without waiting, the first answer that is not synced, unknown included, bypasses the
        // check for good; with waiting, it retries every 60 s with no upper bound.
        if (!wait_for_ntp_) {
            ntp_bypassed_.store(true);
            notify("NTP not confirmed (" + state + "); using the local clock unverified.");
            return clock().now();
        }
        notify("Waiting NTP..");
        clock().sleep_for(NTP_RETRY);
    }
}

LocalTime UsageManager::local_now() {
    return clock().to_local(_get_now());
}

Date UsageManager::today() {
    return local_now().date;
}

long long UsageManager::_load() {
    auto data = read_usage_file();
    if (!data) {
        usage_readable_.store(false);
        notify("Usage file is unreadable; treating usage as unknown.");
        return 0;
    }
    usage_readable_.store(true);
    const Date day = today();
    try {
        ordered_json& record = *data;
        if (!record.is_object()) throw std::runtime_error("the usage record is not a JSON object");
        auto date = record.find("date");
        if (date == record.end()) {
            // A record without a date is adopted as today's.
            long long seconds = _record_seconds(record);
            // Written back with today's date so the next read finds a dated record.
            update_usage_file({day.iso(), seconds});
            return seconds;
        }
        if (!date->is_string() || date->get<std::string>() != day.iso()) {
            // Another day's record counts as nothing used yet; the next write rolls the file over.
            protect_usage_file(day);
            return 0;
        }
        return _record_seconds(record);
    } catch (const std::exception& e) {
        notify(std::string("Because of an error, usage file is reset: ") + e.what());
        protect_usage_file(day);
        return 0;
    }
}

std::shared_ptr<const DayProfile> UsageManager::_load_profile() {
    try {
        LocalTime now = local_now();
        auto cfg = config();
        if (!cfg) throw std::runtime_error("no configuration is loaded");
        return std::make_shared<const DayProfile>(cfg->profile_for(now.weekday()));
    } catch (const std::exception& e) {
        notify(std::string("Unknown error at load_profile: ") + e.what());
        return nullptr;
    }
}

double UsageManager::_daily_limit_sec() const {
    auto p = profile();
    if (!p) throw ProfileError("no day profile is loaded");
    return *_profile_number(p->daily_limit_hours, "DAILY_LIMIT_HOURS", false) * UNIT * UNIT;
}

std::optional<double> UsageManager::_pomodoro_start() const {
    auto p = profile();
    if (!p) throw ProfileError("no day profile is loaded");
    // An absent or null break start means no break, as 60 or more does.
    return _profile_number(p->pomodoro_start, "POMODORO_START", true);
}

std::pair<TimeOfDay, TimeOfDay> UsageManager::_night_block_time() const {
    auto p = profile();
    if (!p) throw ProfileError("no day profile is loaded");
    return {p->block_start, p->block_end};
}

double UsageManager::_remaining_sec(long long used) const {
    return _daily_limit_sec() - static_cast<double>(used);
}

bool UsageManager::is_limit_exceeded() {
    return _remaining_sec(_load()) <= 0;
}

bool UsageManager::is_pomodoro_block_time() {
    auto start = _pomodoro_start();
    int minute = local_now().minute;
    // The break fills the rest of each hour from its start minute: 50 blocks minutes 50 to 59, and
    // 60 never matches. The profile is read before the clock, so a missing one throws without
    // waiting.
    return start && minute >= *start;
}

bool UsageManager::is_night_block_time() {
    auto [start, end] = _night_block_time();
    auto t = _get_now();
    LocalTime local = clock().to_local(t);
    // The bounds are whole minutes and the present carries its fraction of a second, so the window ends at the
    // first instant after its last minute begins.
    nanoseconds now = seconds(local.seconds_of_day()) + (t - floor<seconds>(t));
    nanoseconds from = seconds(start.seconds());
    nanoseconds to = seconds(end.seconds());
    // For 13:00 to 14:00, 14:00:00.000 is still blocked and 14:00:00.300 is not. For 22:00 to
    // 07:00, the wrapping branch blocks from 22:00 through 07:00:00.000.
    if (start < end) return from <= now && now <= to;
    return now >= from || now <= to; // wraps past midnight; equal bounds block the whole day
}

bool UsageManager::is_notified() {
    // True throughout minutes 0, 10, 20, 30, 40 and 50 of every hour.
    return local_now().minute % 10 == 0;
}

void UsageManager::notify_remaining_time() {
    long long used = _load();
    double remaining = std::max(0.0, _remaining_sec(used));
    // Clamped at zero and floored to whole minutes: 125 seconds left is logged as 2 minutes, and
    // an overrun as 0.
    notify("Remaining: " + std::to_string(static_cast<long long>(std::floor(remaining / 60))) + " minutes");
}

void UsageManager::add_minutes() {
    long long seconds = _load();
    // The tick is counted before it is waited out, so the file already includes the tick in
    // progress.
    update_usage_file({today().iso(), seconds + TICK.count()});
    clock().sleep_for(TICK);
}

std::shared_ptr<const Config> UsageManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void UsageManager::set_config(Config config) {
    // Built outside the lock so the mutex guards only the pointer swap; holders of the old pointer
    // keep it alive.
    auto next = std::make_shared<const Config>(std::move(config));
    std::lock_guard lock(mutex_);
    config_ = std::move(next);
}

std::shared_ptr<const DayProfile> UsageManager::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

void UsageManager::set_profile(std::shared_ptr<const DayProfile> profile) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(profile);
}

std::optional<long long> UsageManagerExtended::remaining_minutes() {
    long long used = _load();
    // Checked after _load, because that read is what sets the flag.
    if (!usage_readable()) return std::nullopt;
    double remaining = std::max(0.0, _remaining_sec(used));
    return static_cast<long long>(std::floor(remaining / 60));
}

ordered_json UsageManagerExtended::current_usage_status() {
    // Read first, so a missing profile throws ProfileError before the usage file is touched.
    double limit = _daily_limit_sec();
    long long used = _load();
    bool readable = usage_readable();
    auto remaining = remaining_minutes();
    // The file is read twice, here and in remaining_minutes; both reads must be readable for
    // numbers to appear.
    readable = readable && remaining.has_value();
    ordered_json status;
    status["limit_hours"] = static_cast<long long>(std::floor(limit / 3600));
    status["used_seconds"] = readable ? ordered_json(used) : ordered_json(nullptr);
    status["remaining_minutes"] = readable ? ordered_json(*remaining) : ordered_json(nullptr);
    status["usage_readable"] = readable;
    // The cached flag, so a manager that bypassed NTP reports false without asking again.
    status["ntp_verified"] = is_ntp_synced_cache();
    return status;
}

} // namespace brisvane
