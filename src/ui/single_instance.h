#pragma once

// One tray per user and installation. A second launch asks the running tray to show its window and exits; the
// running tray answers through a local server (a Unix-domain socket, or a named pipe on Windows) named after
// the instance key. On Windows a named mutex is the lock and the pipe only the channel. A lock that cannot be
// had never stops the tray from starting: a second tray is tolerable, a tray that will not start is not.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace brisvane {

inline constexpr unsigned long _ERROR_ALREADY_EXISTS = 183;
inline constexpr int INSTANCE_CONNECT_TIMEOUT_MS = 3000;
inline constexpr int INSTANCE_WRITE_TIMEOUT_MS = 1000;

// The Win32 calls the guard makes, so that the Windows branch runs on any system against a simulation.
class Win32InstanceApi {
public:
    using Handle = void*;
    struct MutexResult {
        Handle handle = nullptr;      // null when the mutex could not be created
        unsigned long last_error = 0; // the thread's last error, read straight after the creating call
    };
    virtual ~Win32InstanceApi() = default;
    // CreateMutexW with no security attributes, not initially owned. Throws when the binding is unavailable.
    virtual MutexResult create_mutex(const std::string& name) = 0;
    virtual void close_handle(Handle handle) = 0;
    // AllowSetForegroundWindow; false when refused.
    virtual bool allow_set_foreground_window(unsigned long pid) = 0;
};

// The process-wide binding: the real one unless a test installed another for a scope.
Win32InstanceApi& win32_instance_api();
// The real binding of this platform; outside Windows every mutex call throws.
Win32InstanceApi& system_win32_instance_api();

class ScopedWin32InstanceApi {
public:
    explicit ScopedWin32InstanceApi(Win32InstanceApi& replacement);
    ~ScopedWin32InstanceApi();
    ScopedWin32InstanceApi(const ScopedWin32InstanceApi&) = delete;
    ScopedWin32InstanceApi& operator=(const ScopedWin32InstanceApi&) = delete;

private:
    Win32InstanceApi* previous_;
};

struct InstanceClaim {
    bool already_running = false;         // the running tray has been asked to show itself; exit
    std::unique_ptr<QLocalServer> server; // listening on the key; null when already running or unguarded
};

// The tray's first step. `scope`, when given and not empty, replaces the installation half of the key.
InstanceClaim claim_single_instance(const std::optional<std::string>& scope = std::nullopt);

// The running tray's half: calls `show` for every connection to `server` (the bytes sent are never read),
// writes the pid file now, and closes the server and removes the pid file when the application is about to
// quit. Needs a QCoreApplication.
void serve_single_instance(QLocalServer& server, std::function<void()> show);

// "brisvane-gui-" and the first 16 hex digits of the SHA-1 of "<login name>|<scope or install directory>".
std::string _instance_key(const std::optional<std::string>& scope = std::nullopt);

// gui.pid in the user data directory: the running tray's process id as decimal text, no line end.
std::filesystem::path _pid_file();
void _write_pid_file();
void _remove_pid_file();

// Windows: whether a local server answers on `key` within the probe time; the probe connection is closed.
bool _running_instance_answers(const std::string& key);
// Windows: creates the named mutex "Local\<key>". False when another instance holds it; true when it is
// ours now or cannot be had at all (which must not stop the tray).
bool _take_windows_lock(const std::string& key);
// Connects to the running tray and sends "show"; on Windows first hands it the right to take the foreground.
void _ask_running_instance_to_show(const std::string& key);
// Windows: lets the tray named in the pid file take the foreground. Any failure skips it.
void _hand_over_foreground();
// The named mutexes this process owns; never closed, so the lock lasts as long as the process.
std::vector<Win32InstanceApi::Handle> _instance_mutexes();

// Platform parts.
std::string _login_name();
// Whether the server at the other end of a connected socket runs as this process's user.
bool _server_belongs_to_this_user(QLocalSocket& socket);

} // namespace brisvane
