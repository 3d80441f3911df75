/*
 * Starts the warning screen, which is this executable run as "warning --reason <reason>", inside
 * the graphical session of the user at the machine. launch_warning_screen picks the platform path.
 * On Windows, the console session's user token is duplicated into a primary token and the process
 * is created on that user's desktop through Win32SessionApi. On macOS, a root service reaches the
 * console user with launchctl asuser and sudo. On Linux, loginctl finds the first active x11 or
 * wayland session, and its display, bus, runtime directory and X authority are assembled into an
 * environment. The context supplies the root flag, account lookup, directories and API used along
 * the way.
 */
#include "enforcement/warning_launcher.h"

#include "shared/log.h"
#include "shared/sysname.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <sstream>
#include <utility>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
extern char** environ;
#endif

namespace brisvane {
namespace {

// Each loginctl query gets at most five seconds before it counts as a failure.
constexpr auto TOOL_TIMEOUT = std::chrono::seconds(5);
// Qt tries Wayland first and falls back to X11 (xcb).
constexpr const char* QT_PLATFORMS = "wayland;xcb";

std::string _trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> _split_blanks(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

std::string _joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

// Captured standard output of a tool; a tool that cannot start or does not finish in time is a failure.
std::string _capture(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
    // A non-zero exit status is not a failure here; its output is returned like any other.
    RunResult r = runner().run(argv, RunOptions{.output = Output::Capture, .timeout = timeout});
    if (!r.started) throw std::runtime_error(r.error);
    if (r.timed_out) throw std::runtime_error("Command '" + _joined(argv) + "' " + r.error);
    return r.output;
}

std::unique_ptr<ChildProcess> _start(const std::vector<std::string>& argv,
                                     std::optional<std::vector<std::string>> environment = std::nullopt) {
    std::string error;
    auto child = runner().spawn(argv, SpawnOptions{.environment = std::move(environment)}, error);
    if (!child) throw WarningLaunchError(error);
    return child;
}

std::vector<std::string> _own_environment() {
    std::vector<std::string> env;
#ifndef _WIN32
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
#endif
    return env;
}

void _set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    for (auto& entry : env) {
        // Matching on "NAME=" keeps DISPLAY from matching an entry such as DISPLAYX=...; only the
        // first match is replaced, and an absent name is appended.
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            entry = prefix + value;
            return;
        }
    }
    env.push_back(prefix + value);
}

std::optional<std::string> _get_env(const std::vector<std::string>& env, const std::string& name) {
    const std::string prefix = name + "=";
    for (const auto& entry : env)
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    return std::nullopt;
}

long _parse_uid(const std::string& text) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a non-negative number: "1000" gives 1000, while "1000x", "-1" and an
    // empty field throw.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::runtime_error("invalid user id: '" + text + "'");
    return value;
}

// The first entry of `dir` (in directory order) whose name starts with `prefix`; the prefix alone matches too.
std::optional<fs::path> _first_with_prefix(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    // A missing or unreadable directory ends the scan quietly with no match.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().compare(0, prefix.size(), prefix) == 0) return it->path();
    }
    return std::nullopt;
}

std::unique_ptr<ChildProcess> _launch_macos(const std::string& reason, const WarningLaunchContext& ctx) {
    const auto command = _cli_argv({"warning", "--reason", reason});
    if (ctx.as_root) {
        try {
            // The owner of /dev/console is taken as the logged-in user; root there means the login
            // window.
            const std::string user = _trim(_capture({"stat", "-f", "%Su", "/dev/console"}, std::nullopt));
            if (!user.empty() && user != "root") {
                auto account = ctx.find_account(user);
                if (!account) throw std::runtime_error("getpwnam(): name not found: '" + user + "'");
                // launchctl asuser runs the rest within that uid's session, and sudo -u runs the
                // warning as the user.
                std::vector<std::string> argv = {"launchctl", "asuser", std::to_string(account->uid),
                                                 "sudo",      "-u",     user};
                argv.insert(argv.end(), command.begin(), command.end());
                return _start(argv);
            }
        } catch (const std::exception& e) {
            // Any failure here, an unknown user included, is printed, and the launch falls back to
            // running as this process.
            std::cout << "macOS session detection error: " << e.what() << std::endl;
        }
    }
    // The login window (console user root), a non-root service or a failed lookup: start it as ourselves.
    return _start(command);
}

std::unique_ptr<ChildProcess> _launch_linux(const std::string& reason, const WarningLaunchContext& ctx) {
    auto session = _get_active_session(ctx);
    if (!session) {
        std::cout << "No active GUI session." << std::endl;
        return nullptr;
    }
    const auto command = _cli_argv({"warning", "--reason", reason});
    // A non-root service hands the session environment to the child directly.
    if (!ctx.as_root) return _start(command, session->env);

    // sudo drops the environment, so the session's display and bus travel through env.
    std::vector<std::string> argv = {
        "sudo",
        "-u",
        session->user,
        "env",
        "DISPLAY=" + _get_env(session->env, "DISPLAY").value_or(":0"),
        "XAUTHORITY=" + _get_env(session->env, "XAUTHORITY").value_or(""),
        "XDG_RUNTIME_DIR=" + _get_env(session->env, "XDG_RUNTIME_DIR").value_or(""),
        "DBUS_SESSION_BUS_ADDRESS=" + _get_env(session->env, "DBUS_SESSION_BUS_ADDRESS").value_or(""),
        std::string("QT_QPA_PLATFORM=") + QT_PLATFORMS,
    };
    // Missing values become empty assignments, DISPLAY defaulting to :0; the warning command
    // follows the env settings.
    argv.insert(argv.end(), command.begin(), command.end());
    return _start(argv);
}

// Closes a Win32 handle when the launch leaves its scope, whichever way it leaves.
class OwnedHandle {
public:
    explicit OwnedHandle(Win32SessionApi& api) : api_(api) {}
    ~OwnedHandle() {
        // A null handle owns nothing, which lets a step hand its handle off early by nulling it.
        if (handle) api_.close_handle(handle);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    Win32SessionApi::Handle handle = nullptr;

private:
    Win32SessionApi& api_;
};

class OwnedEnvironment {
public:
    explicit OwnedEnvironment(Win32SessionApi& api) : api_(api) {}
    ~OwnedEnvironment() {
        if (block) api_.destroy_environment_block(block);
    }
    OwnedEnvironment(const OwnedEnvironment&) = delete;
    OwnedEnvironment& operator=(const OwnedEnvironment&) = delete;
    void* block = nullptr;

private:
    Win32SessionApi& api_;
};

[[noreturn]] void _raise_win32(Win32SessionApi& api, std::uint32_t code) {
    // The message reads "[WinError <code>] " followed by the API's description of that code.
    throw std::runtime_error("[WinError " + std::to_string(code) + "] " + api.error_text(code));
}

} // namespace

bool WarningLaunchContext::_running_as_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

std::optional<UserAccount> lookup_account(const std::string& user) {
#ifdef _WIN32
    (void)user;
    return std::nullopt;
#else
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A non-zero result, such as an entry too large for the 16 KiB buffer, and an unknown name
    // both give no account.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return UserAccount{static_cast<long>(found->pw_uid), found->pw_dir ? found->pw_dir : ""};
#endif
}

std::vector<std::string> _cli_argv(const std::vector<std::string>& args) {
    // The running executable's path comes first, so the warning is shown by this same program.
    std::vector<std::string> argv = {executable_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string _find_xwayland_display(const fs::path& x11_socket_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(x11_socket_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Only names beginning with X count: X0 and X1 give :0, and an empty or unreadable
        // directory also gives :0.
        if (!name.empty() && name[0] == 'X') names.push_back(name);
    }
    if (names.empty()) return ":0";
    // Text order on purpose: X1 < X10 < X2, as the sockets have always been picked.
    return ":" + std::min_element(names.begin(), names.end())->substr(1);
}

std::string _find_xwayland_auth(const std::string& uid, const std::string& user, const WarningLaunchContext& ctx) {
    const fs::path run_dir = ctx.run_user_dir / uid;
    auto account = ctx.find_account(user);
    const fs::path home = account ? account->home : ctx.home_root / user;

    std::error_code ec;
    // Candidates in order: gdm/Xauthority, the first .mutter-Xwaylandauth. entry, the first xauth_
    // entry, then .Xauthority in the account's home (home_root/user when lookup fails).
    // symlink_status lets a dangling link count as present; a filesystem error counts as absent.
    if (fs::path gdm = run_dir / "gdm" / "Xauthority"; fs::exists(fs::symlink_status(gdm, ec))) return gdm.string();
    if (auto match = _first_with_prefix(run_dir, ".mutter-Xwaylandauth.")) return match->string();
    if (auto match = _first_with_prefix(run_dir, "xauth_")) return match->string();
    if (fs::path own = home / ".Xauthority"; fs::exists(fs::symlink_status(own, ec))) return own.string();
    return "";
}

std::optional<ActiveSession> _get_active_session(const WarningLaunchContext& ctx) {
    try {
        // Each line is read as session id, uid and user, and lines with fewer fields are skipped;
        // two more loginctl queries per session give its type and whether it is active.
        std::istringstream lines(_trim(_capture({"loginctl", "list-sessions", "--no-legend"}, TOOL_TIMEOUT)));
        for (std::string line; std::getline(lines, line);) {
            auto fields = _split_blanks(line);
            if (fields.size() < 3) continue;
            const std::string& sid = fields[0];
            const std::string& uid = fields[1];
            const std::string& user = fields[2];
            const std::string type =
                _trim(_capture({"loginctl", "show-session", sid, "-p", "Type", "--value"}, TOOL_TIMEOUT));
            const std::string active =
                _trim(_capture({"loginctl", "show-session", sid, "-p", "Active", "--value"}, TOOL_TIMEOUT));
            // The first active x11 or wayland session wins; other types and inactive sessions are
            // passed over.
            if (active != "yes" || (type != "x11" && type != "wayland")) continue;

            // The environment starts as a copy of ours and then gets the session's runtime
            // directory, the bus socket inside it, the X display and the Qt platforms. For
            // example, uid 1000 under /run/user gives unix:path=/run/user/1000/bus.
            ActiveSession session{user, _parse_uid(uid), type, _own_environment()};
            const std::string runtime_dir = (ctx.run_user_dir / uid).string();
            _set_env(session.env, "XDG_RUNTIME_DIR", runtime_dir);
            _set_env(session.env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_dir + "/bus");
            _set_env(session.env, "DISPLAY", _find_xwayland_display(ctx.x11_socket_dir));
            _set_env(session.env, "QT_QPA_PLATFORM", QT_PLATFORMS);
            if (std::string auth = _find_xwayland_auth(uid, user, ctx); !auth.empty())
                _set_env(session.env, "XAUTHORITY", auth);
            return session;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        // Any failure, a timed-out loginctl or a malformed uid included, abandons the whole
        // search, not just that session.
        std::cout << "Session detection error: " << e.what() << std::endl;
        return std::nullopt;
    }
}

std::unique_ptr<ChildProcess> _launch_warning_windows(const std::string& reason, Win32SessionApi& api) {
    const auto command = _cli_argv({"warning", "--reason", reason});

    // The session attached to the physical console is the one whose user token is requested.
    const std::uint32_t session_id = api.active_console_session_id();
    OwnedHandle user_token(api);
    if (std::uint32_t err = api.query_user_token(session_id, user_token.handle)) {
        if (err != Win32SessionApi::ERROR_PRIVILEGE_NOT_HELD) _raise_win32(api, err);
        // Not SYSTEM (an administrator started the service by hand): show it in our own session instead.
        std::string error;
        auto child = runner().spawn(command, SpawnOptions{}, error);
        if (!child) throw std::runtime_error(error);
        return child;
    }

    OwnedHandle primary(api);
    std::uint32_t err =
        api.duplicate_token(user_token.handle, Win32SessionApi::GENERIC_ALL, Win32SessionApi::SECURITY_IMPERSONATION,
                            Win32SessionApi::TOKEN_PRIMARY, primary.handle);
    // The impersonation token is closed as soon as the primary copy exists; exchange nulls it so
    // OwnedHandle does not close it again.
    api.close_handle(std::exchange(user_token.handle, nullptr));
    if (err) _raise_win32(api, err);

    OwnedEnvironment environment(api);
    // The user's own environment; without one the process inherits ours, which still shows the warning.
    api.create_environment_block(primary.handle, false, environment.block);

    // The Unicode flag matches the environment block created above, and winsta0\default names the
    // interactive desktop of the user's session.
    Win32SessionApi::ProcessStart start{primary.handle, windows_command_line(command),
                                        Win32SessionApi::CREATE_UNICODE_ENVIRONMENT, environment.block,
                                        "winsta0\\default"};
    Win32SessionApi::ProcessInformation info;
    err = api.create_process_as_user(start, info);
    if (err) _raise_win32(api, err);
    // The thread handle is not needed; the process handle and pid go to the ChildProcess the API
    // builds.
    api.close_handle(info.thread);
    return api.adopt_process(info.process, info.pid);
}

std::unique_ptr<ChildProcess> launch_warning_screen(const std::string& reason, const WarningLaunchContext& ctx) {
    // Only the Windows path turns exceptions into a log line and null. On macOS and Linux, a
    // failed final spawn reaches the caller as WarningLaunchError, while Linux without a session
    // returns null.
    if (is_windows()) {
        try {
            return _launch_warning_windows(reason, ctx.win32 ? *ctx.win32 : system_win32_session_api());
        } catch (const std::exception& e) {
            notify(std::string("Windows warning launch failed: ") + e.what());
            return nullptr;
        }
    }
    if (is_macos()) return _launch_macos(reason, ctx);
    return _launch_linux(reason, ctx);
}

} // namespace brisvane
