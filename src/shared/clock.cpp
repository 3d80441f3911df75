#include "shared/clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

namespace brisvane {

using namespace std::chrono;

std::string Date::iso() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
}

Date Date::from_sys_days(sys_days d) {
    year_month_day ymd{d};
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

sys_days Date::to_sys_days() const {
    return sys_days{std::chrono::year{year} / std::chrono::month{unsigned(month)} / std::chrono::day{unsigned(day)}};
}

Date Date::add_days(int days) const { return from_sys_days(to_sys_days() + std::chrono::days{days}); }

int Date::weekday() const {
    // iso_encoding: Monday = 1 ... Sunday = 7
    return int(std::chrono::weekday{to_sys_days()}.iso_encoding()) - 1;
}

std::string LocalTime::timestamp() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", date.iso().c_str(), hour, minute, second);
    return buf;
}

system_clock::time_point Clock::now() const { return system_clock::now(); }

LocalTime Clock::to_local(system_clock::time_point t) const {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return {{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

steady_clock::time_point Clock::monotonic() const { return steady_clock::now(); }

void Clock::sleep_for(milliseconds d) { std::this_thread::sleep_for(d); }

bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, milliseconds d,
                     const std::function<bool()>& stop) {
    return cv.wait_for(lock, d, stop);
}

namespace {
std::atomic<Clock*> g_clock{nullptr};
}

Clock& clock() {
    static Clock real;
    Clock* c = g_clock.load();
    return c ? *c : real;
}

ScopedClock::ScopedClock(Clock& replacement) : previous_(g_clock.exchange(&replacement)) {}

ScopedClock::~ScopedClock() { g_clock.store(previous_); }

} // namespace brisvane
