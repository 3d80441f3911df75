#include "enforcement/win32_session.h"

#include <userenv.h>
#include <windows.h>
#include <wtsapi32.h>

#include <vector>

namespace brisvane {
namespace {

std::wstring _wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string _narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::uint32_t _status(BOOL ok) {
    return ok ? 0 : static_cast<std::uint32_t>(GetLastError());
}

// A process started in the user's session; its handle stays open until this object goes.
class Win32Child : public ChildProcess {
public:
    Win32Child(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
    ~Win32Child() override { CloseHandle(process_); }
    Win32Child(const Win32Child&) = delete;
    Win32Child& operator=(const Win32Child&) = delete;

    std::optional<int> poll() override {
        if (status_) return status_;
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        status_ = GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
        return status_;
    }
    int pid() const override { return static_cast<int>(pid_); }

private:
    HANDLE process_;
    DWORD pid_;
    std::optional<int> status_;
};

class SystemWin32SessionApi : public Win32SessionApi {
public:
    std::uint32_t active_console_session_id() override { return WTSGetActiveConsoleSessionId(); }

    std::uint32_t query_user_token(std::uint32_t session_id, Handle& token) override {
        HANDLE h = nullptr;
        std::uint32_t status = _status(WTSQueryUserToken(session_id, &h));
        token = h;
        return status;
    }

    std::uint32_t duplicate_token(Handle token, std::uint32_t desired_access, int impersonation_level, int token_type,
                                  Handle& new_token) override {
        HANDLE h = nullptr;
        std::uint32_t status = _status(DuplicateTokenEx(static_cast<HANDLE>(token), desired_access, nullptr,
                                                        static_cast<SECURITY_IMPERSONATION_LEVEL>(impersonation_level),
                                                        static_cast<TOKEN_TYPE>(token_type), &h));
        new_token = h;
        return status;
    }

    std::uint32_t create_environment_block(Handle token, bool inherit, void*& environment) override {
        LPVOID block = nullptr;
        std::uint32_t status = _status(CreateEnvironmentBlock(&block, static_cast<HANDLE>(token), inherit));
        environment = block;
        return status;
    }

    void destroy_environment_block(void* environment) override {
        if (environment) DestroyEnvironmentBlock(environment);
    }

    std::uint32_t create_process_as_user(const ProcessStart& start, ProcessInformation& info) override {
        std::wstring desktop = _wide(start.desktop);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.lpDesktop = desktop.data();
        // CreateProcessAsUserW may write into the command line, so it gets a copy of its own.
        std::wstring command = _wide(start.command_line);
        std::vector<wchar_t> writable(command.begin(), command.end());
        writable.push_back(L'\0');
        PROCESS_INFORMATION pi{};
        std::uint32_t status =
            _status(CreateProcessAsUserW(static_cast<HANDLE>(start.token), nullptr, writable.data(), nullptr, nullptr,
                                         FALSE, start.creation_flags, start.environment, nullptr, &si, &pi));
        info.process = pi.hProcess;
        info.thread = pi.hThread;
        info.pid = pi.dwProcessId;
        return status;
    }

    void close_handle(Handle handle) override {
        if (handle) CloseHandle(static_cast<HANDLE>(handle));
    }

    std::string error_text(std::uint32_t code) override {
        wchar_t* buffer = nullptr;
        DWORD n =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
        if (buffer) LocalFree(buffer);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
            text.pop_back();
        return text.empty() ? "Unknown error" : _narrow(text);
    }

    std::unique_ptr<ChildProcess> adopt_process(Handle process, std::uint32_t pid) override {
        return std::make_unique<Win32Child>(static_cast<HANDLE>(process), pid);
    }
};

} // namespace

Win32SessionApi& system_win32_session_api() {
    static SystemWin32SessionApi instance;
    return instance;
}

} // namespace brisvane
