#include "ui/single_instance.h"

#include "shared/atomic_file.h"
#include "shared/log.h"
#include "shared/paths.h"
#include "shared/sysname.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <charconv>
#include <mutex>

namespace brisvane {
namespace {

std::mutex g_mutex;
Win32InstanceApi* g_api_override = nullptr;
std::vector<Win32InstanceApi::Handle> g_instance_mutexes; // _INSTANCE_MUTEXES

QString _qkey(const std::string& key) {
    return QString::fromStdString(key);
}

// Writes "show" and lets the bytes leave before the connection is closed.
void _send_show(QLocalSocket& socket) {
    socket.write("show", 4);
    socket.flush();
    socket.waitForBytesWritten(INSTANCE_WRITE_TIMEOUT_MS);
    socket.disconnectFromServer();
}

std::optional<unsigned long> _pid_from_file() {
    try {
        std::string text = read_file(_pid_file());
        size_t begin = text.find_first_not_of(" \t\r\n");
        size_t end = text.find_last_not_of(" \t\r\n");
        if (begin == std::string::npos) return std::nullopt;
        unsigned long pid = 0;
        auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end + 1, pid);
        if (ec != std::errc() || ptr != text.data() + end + 1 || pid == 0) return std::nullopt;
        return pid;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

Win32InstanceApi& win32_instance_api() {
    std::lock_guard lock(g_mutex);
    return g_api_override ? *g_api_override : system_win32_instance_api();
}

ScopedWin32InstanceApi::ScopedWin32InstanceApi(Win32InstanceApi& replacement) {
    std::lock_guard lock(g_mutex);
    previous_ = g_api_override;
    g_api_override = &replacement;
}

ScopedWin32InstanceApi::~ScopedWin32InstanceApi() {
    std::lock_guard lock(g_mutex);
    g_api_override = previous_;
}

std::vector<Win32InstanceApi::Handle> _instance_mutexes() {
    std::lock_guard lock(g_mutex);
    return g_instance_mutexes;
}

std::string _instance_key(const std::optional<std::string>& scope) {
    std::string where;
    if (scope && !scope->empty()) {
        where = *scope;
    } else {
        auto dir = get_base_dir().u8string();
        where.assign(dir.begin(), dir.end());
    }
    // Bytes that are not UTF-8 (a path from another encoding) are hashed as "?", as every start does alike.
    QByteArray text = QByteArray::fromStdString(sanitize_utf8(_login_name() + "|" + where));
    QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex();
    return "brisvane-gui-" + digest.left(16).toStdString();
}

std::filesystem::path _pid_file() {
    return get_user_data_dir() / "gui.pid";
}

void _write_pid_file() {
    try {
        write_file_atomic(_pid_file(), std::to_string(QCoreApplication::applicationPid()));
    } catch (const std::exception& e) {
        notify(std::string("single-instance: could not write pid file: ") + e.what());
    }
}

void _remove_pid_file() {
    try {
        std::error_code ignored;
        std::filesystem::remove(_pid_file(), ignored);
    } catch (const std::exception&) {
    }
}

bool _running_instance_answers(const std::string& key) {
    QLocalSocket socket;
    socket.connectToServer(_qkey(key));
    if (!socket.waitForConnected(INSTANCE_CONNECT_TIMEOUT_MS)) return false;
    socket.disconnectFromServer();
    return true;
}

bool _take_windows_lock(const std::string& key) {
    try {
        Win32InstanceApi& api = win32_instance_api();
        auto [handle, last_error] = api.create_mutex("Local\\" + key);
        if (!handle) {
            notify("single-instance: CreateMutexW failed (error " + std::to_string(last_error) + "); starting anyway");
            return true;
        }
        if (last_error == _ERROR_ALREADY_EXISTS) {
            api.close_handle(handle);
            return false;
        }
        std::lock_guard lock(g_mutex);
        g_instance_mutexes.push_back(handle);
        return true;
    } catch (const std::exception& e) {
        notify(std::string("single-instance: mutex unavailable (") + e.what() + "); starting anyway");
        return true;
    }
}

void _hand_over_foreground() {
    auto pid = _pid_from_file();
    if (!pid) return;
    try {
        win32_instance_api().allow_set_foreground_window(*pid);
    } catch (const std::exception&) {
    }
}

void _ask_running_instance_to_show(const std::string& key) {
    QLocalSocket socket;
    socket.connectToServer(_qkey(key));
    if (!socket.waitForConnected(INSTANCE_CONNECT_TIMEOUT_MS)) return;
    // The process the user just launched may take the foreground; the running one may not until given the right.
    if (is_windows()) _hand_over_foreground();
    _send_show(socket);
}

InstanceClaim claim_single_instance(const std::optional<std::string>& scope) {
    std::string key = _instance_key(scope);
    if (is_windows()) {
        // Several servers can listen on one pipe name there, so only the mutex tells who came first.
        if (_running_instance_answers(key) || !_take_windows_lock(key)) {
            _ask_running_instance_to_show(key);
            return {true, nullptr};
        }
    } else {
        QLocalSocket socket;
        socket.connectToServer(_qkey(key));
        // The socket lives in a shared directory: only a server of this user counts as this user's tray.
        if (socket.waitForConnected(INSTANCE_CONNECT_TIMEOUT_MS) && _server_belongs_to_this_user(socket)) {
            _send_show(socket);
            return {true, nullptr};
        }
        socket.abort();
        // A socket file left by a tray that crashed would make listening fail.
        QLocalServer::removeServer(_qkey(key));
    }
    auto server = std::make_unique<QLocalServer>();
    if (!server->listen(_qkey(key))) {
        notify("single-instance: listen failed (" + server->errorString().toStdString() +
               "); the tray will not answer a second launch");
        return {false, nullptr};
    }
    return {false, std::move(server)};
}

void serve_single_instance(QLocalServer& server, std::function<void()> show) {
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, show = std::move(show)] {
        if (QLocalSocket* connection = server.nextPendingConnection()) {
            QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            if (connection->state() == QLocalSocket::UnconnectedState) connection->deleteLater();
        }
        show();
    });
    _write_pid_file();
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, &server, [&server] {
            server.close();
            _remove_pid_file();
        });
    }
}

} // namespace brisvane
