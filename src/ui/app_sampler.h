#pragma once

// Which application, and optionally which window, has the user's foreground, in 5-second steps, recorded into
// the per-app store; once a minute the day's per-application totals go to the service so that it can report
// them while the device is linked. Runs in the tray as the logged-in user: a service cannot see the user's
// desktop. Wayland sessions are not supported, as an unprivileged client cannot see another client's focus.

#include "shared/app_usage_db.h"
#include "shared/control_client.h"
#include "shared/paths.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brisvane {

inline constexpr double IDLE_SKIP_SECONDS = 60;
inline constexpr int TICK_SECONDS = 5;
inline constexpr int REPORT_EVERY_SECONDS = 60;
inline constexpr int _TITLE_MAX = 200;
inline constexpr const char* _COUNTER_RE = R"(^\d+[)\]]\s*)";
inline constexpr const char* REPORTER_TOKEN_FILE = "reporter_token";
inline constexpr unsigned long _PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr unsigned long _MAX_PATH_W = 32767;

inline constexpr const char* _MAC_APP_SCRIPT =
    "tell application \"System Events\" to get {name, unix id} of first application process whose frontmost is true";
inline constexpr const char* _MAC_TITLE_SCRIPT =
    "tell application \"System Events\" to tell (first application process whose frontmost is true) to try\n"
    "  return name of first window\n"
    "on error\n"
    "  return \"\"\n"
    "end try";
inline constexpr const char* _WAYLAND_NOTICE = "Wayland: per-app sampling unsupported (compositor gate)";

// What has the foreground; any field may be empty.
struct ForegroundSample {
    std::string app;      // executable base name, or on macOS the process name System Events reports
    std::string exe_path; // full path of the executable
    std::string title;    // window title as the system gives it
    bool operator==(const ForegroundSample&) const = default;
};

// The Win32 calls the Windows sampler makes, so that its logic runs on any system against a simulation. Texts
// cross the seam as UTF-8.
class Win32SamplerApi {
public:
    using Handle = void*;
    virtual ~Win32SamplerApi() = default;
    // GetForegroundWindow; null when no window has the foreground.
    virtual Handle foreground_window() = 0;
    // GetWindowTextLengthW.
    virtual int window_text_length(Handle window) = 0;
    // GetWindowTextW into a buffer of `buffer_chars` wide characters.
    virtual std::string window_text(Handle window, int buffer_chars) = 0;
    // GetWindowThreadProcessId; the process id, 0 when there is none.
    virtual unsigned long window_process_id(Handle window) = 0;
    // OpenProcess; null on failure.
    virtual Handle open_process(unsigned long access, bool inherit_handle, unsigned long pid) = 0;
    // QueryFullProcessImageNameW into a buffer of `buffer_chars` wide characters; absent on failure.
    virtual std::optional<std::string> process_image_name(Handle process, unsigned long flags,
                                                          unsigned long buffer_chars) = 0;
    virtual void close_handle(Handle handle) = 0;
    // GetLastInputInfo's dwTime (cbSize set to the structure's 8 bytes); absent on failure.
    virtual std::optional<std::uint32_t> last_input_tick() = 0;
    // GetTickCount.
    virtual std::uint32_t tick_count() = 0;
};

// The process-wide binding: the real one unless a test installed another for a scope.
Win32SamplerApi& win32_sampler_api();
// The real binding of this platform; outside Windows it sees no window and no input.
Win32SamplerApi& system_win32_sampler_api();

class ScopedWin32SamplerApi {
public:
    explicit ScopedWin32SamplerApi(Win32SamplerApi& replacement);
    ~ScopedWin32SamplerApi();
    ScopedWin32SamplerApi(const ScopedWin32SamplerApi&) = delete;
    ScopedWin32SamplerApi& operator=(const ScopedWin32SamplerApi&) = delete;

private:
    Win32SamplerApi* previous_;
};

// The foreground by operating system. Every failure of detection becomes an empty field or the empty sample.
ForegroundSample foreground();
// Seconds since the user's last input; 0 when it cannot be told.
double idle_seconds();

// The per-system parts, callable directly so each can be checked on any system.
ForegroundSample _foreground_windows(Win32SamplerApi& api);
double _idle_windows(Win32SamplerApi& api);
ForegroundSample _foreground_macos();
double _idle_macos();
// `proc_root` is where the process table is mounted.
ForegroundSample _foreground_x11(const fs::path& proc_root = "/proc");
double _idle_x11();
// Lets the next Wayland session seen log its notice again, as in a fresh process.
void _forget_wayland_notice();

// The title as stored: Unicode whitespace collapsed, leading symbols and a leading counter such as "(3) "
// dropped, cut to _TITLE_MAX code points. Animated titles (spinners, unread counts) so map to one row.
std::string normalize_title(const std::string& title);

// The tray's copy of the reporter token: "reporter_token" in the user data directory, mode 0600 outside Windows.
fs::path reporter_token_path();
// Replaces the file. A failure to write reaches the caller; a failure to narrow the mode is ignored.
void save_reporter_token(const std::string& token);
// Deletes the file; a missing file is fine and other failures are logged.
void clear_reporter_token();
// The token with surrounding whitespace removed; absent when the file cannot be read or holds nothing.
std::optional<std::string> read_reporter_token();

// Where a Sampler looks; the real detectors unless a test gives others.
struct SamplerProbes {
    std::function<ForegroundSample()> foreground = [] { return brisvane::foreground(); };
    std::function<double()> idle_seconds = [] { return brisvane::idle_seconds(); };
};

// Called by the tray's timer every TICK_SECONDS on the GUI thread. `db` must outlive the sampler.
class Sampler {
public:
    // `track_titles_getter` is asked on every recording tick whether window titles are to be kept.
    Sampler(AppUsageDB& db, std::function<bool()> track_titles_getter, SamplerProbes probes = {},
            std::uint16_t control_port = CONTROL_PORT);

    // Credits the time since the previous tick (whole seconds, at most 15) to the foreground application, unless
    // the user is idle or nothing could be seen; then reports to the service when a minute has passed.
    void tick();

private:
    void _report_to_service(const std::string& date);

    AppUsageDB& db_;
    std::function<bool()> track_titles_getter_;
    SamplerProbes probes_;
    std::uint16_t control_port_;
    std::chrono::steady_clock::time_point last_tick_;
    std::optional<std::chrono::steady_clock::time_point> last_report_; // none yet: the next recording tick reports
};

} // namespace brisvane
