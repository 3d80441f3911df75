#include "ui/app_sampler.h"

#include "shared/atomic_file.h"
#include "shared/clock.h"
#include "shared/command_runner.h"
#include "shared/log.h"
#include "shared/sysname.h"

#include <QChar>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

namespace brisvane {
namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;
Win32SamplerApi* g_api_override = nullptr;
std::atomic<bool> g_wayland_notice_logged{false};

constexpr std::chrono::milliseconds X11_TOOL_TIMEOUT = 1000ms;
constexpr std::chrono::milliseconds OSASCRIPT_TIMEOUT = 2000ms;
constexpr std::chrono::milliseconds PS_TIMEOUT = 1000ms;
constexpr std::chrono::milliseconds IOREG_TIMEOUT = 2000ms;
constexpr double MAX_CREDIT_SECONDS = 3 * TICK_SECONDS; // a late timer after a sleep credits at most three steps

std::string _trim(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\f\v";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The captured standard output of a tool that ran to a clean end; absent otherwise.
std::optional<std::string> _capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    RunResult r = runner().run(argv, RunOptions{.output = Output::Capture, .timeout = timeout});
    if (!r.ok()) return std::nullopt;
    return r.output;
}

std::optional<long long> _whole_number(const std::string& text) {
    long long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool _all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last component of a Windows path, which may use either separator.
std::string _windows_base_name(const std::string& path) {
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes a process handle on every path out of the Windows sampler.
struct _ProcessHandle {
    Win32SamplerApi& api;
    Win32SamplerApi::Handle handle;
    _ProcessHandle(Win32SamplerApi& a, Win32SamplerApi::Handle h) : api(a), handle(h) {}
    ~_ProcessHandle() {
        if (handle) api.close_handle(handle);
    }
    _ProcessHandle(const _ProcessHandle&) = delete;
    _ProcessHandle& operator=(const _ProcessHandle&) = delete;
};

bool _wayland_session() {
    const char* value = std::getenv("WAYLAND_DISPLAY");
    return value && *value;
}

const QRegularExpression& _counter_re() {
    // Unicode \d and \s, as the counters of every script's digits are as animated as ASCII ones.
    static const QRegularExpression re(QString::fromLatin1(_COUNTER_RE),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

std::string _utf8(const std::u32string& text) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

std::u32string _cut(std::u32string text) {
    if (text.size() > static_cast<size_t>(_TITLE_MAX)) text.resize(_TITLE_MAX);
    return text;
}

} // namespace

// ---- Win32 seam ----

Win32SamplerApi& win32_sampler_api() {
    std::lock_guard lock(g_mutex);
    return g_api_override ? *g_api_override : system_win32_sampler_api();
}

ScopedWin32SamplerApi::ScopedWin32SamplerApi(Win32SamplerApi& replacement) {
    std::lock_guard lock(g_mutex);
    previous_ = g_api_override;
    g_api_override = &replacement;
}

ScopedWin32SamplerApi::~ScopedWin32SamplerApi() {
    std::lock_guard lock(g_mutex);
    g_api_override = previous_;
}

// ---- Detection ----

ForegroundSample foreground() {
    if (is_windows()) return _foreground_windows(win32_sampler_api());
    if (is_macos()) return _foreground_macos();
    return _foreground_x11();
}

double idle_seconds() {
    if (is_windows()) return _idle_windows(win32_sampler_api());
    if (is_macos()) return _idle_macos();
    return _idle_x11();
}

ForegroundSample _foreground_windows(Win32SamplerApi& api) {
    Win32SamplerApi::Handle window = api.foreground_window();
    if (!window) return {};
    int length = api.window_text_length(window);
    std::string title = api.window_text(window, std::max(length, 0) + 1);
    unsigned long pid = api.window_process_id(window);
    if (pid == 0) return {"", "", title};
    _ProcessHandle process{api, api.open_process(_PROCESS_QUERY_LIMITED_INFORMATION, false, pid)};
    if (!process.handle) return {"", "", title};
    std::optional<std::string> path = api.process_image_name(process.handle, 0, _MAX_PATH_W);
    if (!path) return {"", "", title};
    return {_windows_base_name(*path), *path, title};
}

double _idle_windows(Win32SamplerApi& api) {
    std::optional<std::uint32_t> last_input = api.last_input_tick();
    if (!last_input) return 0;
    // Both are 32-bit millisecond counts that wrap after 49.7 days; unsigned subtraction is the difference
    // modulo 2^32, right across a wrap.
    std::uint32_t idle_ms = api.tick_count() - *last_input;
    return idle_ms / 1000.0;
}

ForegroundSample _foreground_macos() {
    std::string app_line = _trim(_capture({"osascript", "-e", _MAC_APP_SCRIPT}, OSASCRIPT_TIMEOUT).value_or(""));
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t comma = app_line.find(',', start);
        parts.push_back(_trim(app_line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string name = parts[0];
    if (name.empty()) return {};
    std::string exe_path;
    if (parts.size() > 1 && !parts[1].empty())
        exe_path = _trim(_capture({"ps", "-p", parts[1], "-o", "comm="}, PS_TIMEOUT).value_or(""));
    std::string title = _trim(_capture({"osascript", "-e", _MAC_TITLE_SCRIPT}, OSASCRIPT_TIMEOUT).value_or(""));
    return {name, exe_path, title};
}

double _idle_macos() {
    std::optional<std::string> out = _capture({"ioreg", "-c", "IOHIDSystem"}, IOREG_TIMEOUT);
    if (!out) return 0;
    size_t start = 0;
    while (start < out->size()) {
        size_t end = out->find('\n', start);
        std::string line = out->substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find("HIDIdleTime") != std::string::npos) {
            size_t eq = line.rfind('=');
            std::optional<long long> ns = _whole_number(_trim(eq == std::string::npos ? line : line.substr(eq + 1)));
            return ns ? *ns / 1e9 : 0;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return 0;
}

ForegroundSample _foreground_x11(const fs::path& proc_root) {
    if (_wayland_session()) {
        if (!g_wayland_notice_logged.exchange(true)) notify(_WAYLAND_NOTICE);
        return {};
    }
    std::optional<std::string> root = _capture({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, X11_TOOL_TIMEOUT);
    if (!root) return {};
    size_t hash = root->rfind('#');
    if (hash == std::string::npos) return {};
    std::string window_id = _trim(root->substr(hash + 1));
    if (window_id.empty() || window_id == "0x0") return {};

    std::string props = _capture({"xprop", "-id", window_id, "WM_NAME", "_NET_WM_PID"}, X11_TOOL_TIMEOUT).value_or("");
    ForegroundSample sample;
    std::string pid;
    size_t start = 0;
    while (start < props.size()) {
        size_t end = props.find('\n', start);
        std::string line = props.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string value = _trim(line.substr(eq + 1));
            if (line.starts_with("WM_NAME")) {
                size_t first = value.find_first_not_of('"');
                sample.title =
                    first == std::string::npos ? "" : value.substr(first, value.find_last_not_of('"') - first + 1);
            } else if (line.find("_NET_WM_PID") != std::string::npos) {
                pid = value;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Any X client can set the property; only a plain number may become part of a path.
    if (!_all_digits(pid)) return sample;

    std::error_code ec;
    fs::path exe = fs::read_symlink(proc_root / pid / "exe", ec);
    if (!ec) {
        sample.exe_path = exe.string();
        sample.app = exe.filename().string();
    } else {
        try {
            sample.app = _trim(read_file(proc_root / pid / "comm"));
        } catch (const std::exception&) {
            // Neither the link nor the name can be read: the process has gone or is not ours to see.
        }
    }
    return sample;
}

double _idle_x11() {
    std::string out = _trim(_capture({"xprintidle"}, X11_TOOL_TIMEOUT).value_or(""));
    if (out.empty()) return 0;
    std::optional<long long> ms = _whole_number(out);
    return ms ? *ms / 1000.0 : 0;
}

void _forget_wayland_notice() {
    g_wayland_notice_logged = false;
}

// ---- Titles ----

std::string normalize_title(const std::string& title) {
    QList<uint> code_points = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())).toUcs4();

    std::u32string collapsed;
    bool gap = false;
    for (uint c : code_points) {
        if (QChar::isSpace(static_cast<char32_t>(c))) {
            gap = !collapsed.empty();
            continue;
        }
        if (gap) collapsed += U' ';
        gap = false;
        collapsed += static_cast<char32_t>(c);
    }

    auto first =
        std::find_if(collapsed.begin(), collapsed.end(), [](char32_t c) { return QChar::isLetterOrNumber(c); });
    if (first == collapsed.end()) return _utf8(_cut(collapsed));

    std::u32string rest(first, collapsed.end());
    QString text = QString::fromUcs4(rest.data(), static_cast<qsizetype>(rest.size()));
    QRegularExpressionMatch counter = _counter_re().match(text);
    if (counter.hasMatch()) text.remove(0, counter.capturedLength());

    QList<uint> kept = text.toUcs4();
    return _utf8(_cut(std::u32string(kept.begin(), kept.end())));
}

// ---- Reporter token ----

fs::path reporter_token_path() {
    return get_user_data_dir() / REPORTER_TOKEN_FILE;
}

void save_reporter_token(const std::string& token) {
    // The token is never readable by others, not even for a moment.
    write_private_file(reporter_token_path(), token);
}

void clear_reporter_token() {
    try {
        fs::path path = reporter_token_path();
        std::error_code ec;
        fs::remove(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            notify("Failed to remove the reporter token: " + errno_message(ec.value(), path));
    } catch (const std::exception& e) {
        notify(std::string("Failed to remove the reporter token: ") + e.what());
    }
}

std::optional<std::string> read_reporter_token() {
    try {
        std::string token = _trim(read_file(reporter_token_path()));
        if (token.empty()) return std::nullopt;
        return token;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Sampler ----

Sampler::Sampler(AppUsageDB& db, std::function<bool()> track_titles_getter, SamplerProbes probes,
                 std::uint16_t control_port)
    : db_(db), track_titles_getter_(std::move(track_titles_getter)), probes_(std::move(probes)),
      control_port_(control_port), last_tick_(clock().monotonic()) {}

void Sampler::tick() {
    auto now = clock().monotonic();
    double elapsed = std::chrono::duration<double>(now - last_tick_).count();
    last_tick_ = now; // whatever follows, the next tick measures from here
    // The fraction is dropped, not carried over.
    int seconds = static_cast<int>(std::clamp(elapsed, 0.0, MAX_CREDIT_SECONDS));
    if (seconds == 0) return;
    if (probes_.idle_seconds() > IDLE_SKIP_SECONDS) return;

    ForegroundSample sample = probes_.foreground();
    if (sample.app.empty()) return; // saw nothing: not a sample of nothing

    // Taken now, so an interval across midnight counts wholly for the new day.
    std::string date = clock().today().iso();
    db_.bump_app(date, sample.app, sample.exe_path, seconds);
    if (!sample.title.empty() && track_titles_getter_ && track_titles_getter_()) {
        std::string title = normalize_title(sample.title);
        if (!title.empty()) db_.bump_window(date, sample.app, title, seconds);
    }

    if (!last_report_ || now - *last_report_ >= std::chrono::seconds(REPORT_EVERY_SECONDS)) {
        last_report_ = now;
        _report_to_service(date);
    }
}

void Sampler::_report_to_service(const std::string& date) {
    std::optional<std::string> token = read_reporter_token();
    if (!token) return;
    std::vector<AppUsageRow> apps = db_.fetch_apps(date);
    if (apps.empty()) return;
    // Titles stay on this machine: keeping them locally is the user's choice, putting them on a server is not.
    ordered_json rows = ordered_json::array();
    for (const AppUsageRow& row : apps)
        rows.push_back(ordered_json{{"app", row.app}, {"exe_path", row.exe_path}, {"seconds", row.seconds}});
    ordered_json payload{{"reporter_token", *token}, {"date", date}, {"rows", std::move(rows)}};
    // The reply is not looked at and a failure is not logged: sampling never depends on the service, and a tray
    // that logged every minute while the service is down would fill the log for nothing.
    send_command("report_app_usage", std::nullopt, payload, 5.0, control_port_);
}

} // namespace brisvane
