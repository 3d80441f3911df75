#pragma once

#include "enforcement/win32_session.h"
#include "shared/command_runner.h"
#include "shared/paths.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane {

// The final warning process (or the sudo / launchctl in front of it) could not be started on macOS or Linux.
// The service loop ends on it.
struct WarningLaunchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A user from the account database.
struct UserAccount {
    long uid = -1;
    fs::path home;
};

// The account database's entry for `user`; absent when it has none.
std::optional<UserAccount> lookup_account(const std::string& user);

// What the launcher reads from the machine besides running tools: whether it runs as root, where the X sockets
// and the users' runtime directories are, the account database and the Win32 session calls. The defaults are
// the real ones.
struct WarningLaunchContext {
    bool as_root = _running_as_root();
    fs::path x11_socket_dir = "/tmp/.X11-unix";
    fs::path run_user_dir = "/run/user";
    fs::path home_root = "/home"; // for users the account database does not know
    std::function<std::optional<UserAccount>(const std::string&)> find_account = lookup_account;
    Win32SessionApi* win32 = nullptr; // the system's binding when null

    static bool _running_as_root();
};

// An active graphical login session (Linux).
struct ActiveSession {
    std::string user;
    long uid = -1;
    std::string type;             // "x11" or "wayland"
    std::vector<std::string> env; // NAME=VALUE, the environment to run the warning with
};

// Starts `brisvane warning --reason {reason}` in the logged-in user's graphical session as that user and returns
// a handle to poll; null when nothing was started (no graphical session, or a failed Windows launch). On macOS
// and Linux a failure to start the final process is thrown as WarningLaunchError.
std::unique_ptr<ChildProcess> launch_warning_screen(const std::string& reason, const WarningLaunchContext& ctx = {});

// The command that runs one of this program's own subcommands: the running executable followed by `args`.
std::vector<std::string> _cli_argv(const std::vector<std::string>& args);

// The first active x11 or wayland session in loginctl's order; absent when there is none or the lookup failed
// (which is printed on standard output).
std::optional<ActiveSession> _get_active_session(const WarningLaunchContext& ctx = {});

// ":" and the number of the first X socket in text order, ":0" when there is none.
std::string _find_xwayland_display(const fs::path& x11_socket_dir = "/tmp/.X11-unix");

// The user's X authority file; empty when none is found.
std::string _find_xwayland_auth(const std::string& uid, const std::string& user, const WarningLaunchContext& ctx = {});

// The Windows launch into the console session; failures are thrown.
std::unique_ptr<ChildProcess> _launch_warning_windows(const std::string& reason, Win32SessionApi& api);

} // namespace brisvane
