#include "ui/single_instance.h"

#include <QLocalSocket>

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace brisvane {
namespace {

// Outside Windows there is no named mutex; the guard then starts the tray as it must when a lock is unavailable.
class UnavailableWin32InstanceApi : public Win32InstanceApi {
public:
    MutexResult create_mutex(const std::string&) override {
        throw std::runtime_error("Win32 calls are not available on this system");
    }
    void close_handle(Handle) override {}
    bool allow_set_foreground_window(unsigned long) override { return false; }
};

} // namespace

Win32InstanceApi& system_win32_instance_api() {
    static UnavailableWin32InstanceApi api;
    return api;
}

std::string _login_name() {
    // The account database rather than the environment, so every start by the same user gives the same name.
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    for (const char* var : {"LOGNAME", "USER"})
        if (const char* value = std::getenv(var); value && *value) return value;
    return std::to_string(::geteuid());
}

bool _server_belongs_to_this_user(QLocalSocket& socket) {
    int fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0) return false;
#ifdef __linux__
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
    return uid == ::geteuid();
#endif
}

} // namespace brisvane
