#include "ui/single_instance.h"

#include <QLocalSocket>

#include <windows.h>

#include <lmcons.h>

#include <cstdlib>

namespace brisvane {
namespace {

std::wstring _wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string _utf8(const wchar_t* wide, int length) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), n, nullptr, nullptr);
    return out;
}

class RealWin32InstanceApi : public Win32InstanceApi {
public:
    MutexResult create_mutex(const std::string& name) override {
        std::wstring wide = _wide(name); // before the call: nothing may run between it and GetLastError
        HANDLE handle = CreateMutexW(nullptr, FALSE, wide.c_str());
        DWORD last_error = GetLastError();
        return {handle, last_error};
    }
    void close_handle(Handle handle) override { CloseHandle(handle); }
    bool allow_set_foreground_window(unsigned long pid) override {
        return AllowSetForegroundWindow(static_cast<DWORD>(pid)) != 0;
    }
};

} // namespace

Win32InstanceApi& system_win32_instance_api() {
    static RealWin32InstanceApi api;
    return api;
}

std::string _login_name() {
    wchar_t buf[UNLEN + 1];
    DWORD size = UNLEN + 1;
    if (GetUserNameW(buf, &size) && size > 1) return _utf8(buf, static_cast<int>(size - 1));
    if (const char* value = std::getenv("USERNAME"); value && *value) return value;
    return "";
}

// On Windows the named mutex in the user's Local\ namespace is the lock; the pipe's owner is not checked.
bool _server_belongs_to_this_user(QLocalSocket&) {
    return true;
}

} // namespace brisvane
