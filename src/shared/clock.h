#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace brisvane {

// A calendar date.
struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;

    std::string iso() const; // YYYY-MM-DD
    Date add_days(int days) const;
    int weekday() const; // 0 = Monday ... 6 = Sunday
    auto operator<=>(const Date&) const = default;
    static Date from_sys_days(std::chrono::sys_days d);
    std::chrono::sys_days to_sys_days() const;
};

// A local wall-clock reading.
struct LocalTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;

    int weekday() const { return date.weekday(); }
    int seconds_of_day() const { return hour * 3600 + minute * 60 + second; }
    std::string timestamp() const; // "%Y-%m-%d %H:%M:%S"
};

// Time as the system sees it; tests replace it to stand at chosen instants without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const;
    virtual LocalTime to_local(std::chrono::system_clock::time_point t) const;
    virtual std::chrono::steady_clock::time_point monotonic() const;
    virtual void sleep_for(std::chrono::milliseconds d);
    // Waits `d` on `cv` (with `lock` held on entry and on return) unless `stop` holds first; true when `stop`
    // ended the wait. The real clock wakes as soon as `cv` is notified with `stop` true; a test clock may move on
    // instead of waiting.
    virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
                          const std::function<bool()>& stop);

    LocalTime local_now() const { return to_local(now()); }
    Date today() const { return local_now().date; }
};

// The process-wide clock; the real one unless a test installed another for a scope.
Clock& clock();

class ScopedClock {
public:
    explicit ScopedClock(Clock& replacement);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

} // namespace brisvane
