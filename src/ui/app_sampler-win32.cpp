#include "ui/app_sampler.h"

#include <windows.h>

namespace brisvane {
namespace {

std::string _utf8(const wchar_t* wide, int length) {
    if (length <= 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), n, nullptr, nullptr);
    return out;
}

class RealWin32SamplerApi : public Win32SamplerApi {
public:
    Handle foreground_window() override { return GetForegroundWindow(); }

    int window_text_length(Handle window) override { return GetWindowTextLengthW(static_cast<HWND>(window)); }

    std::string window_text(Handle window, int buffer_chars) override {
        if (buffer_chars <= 0) return {};
        std::wstring buffer(static_cast<size_t>(buffer_chars), L'\0');
        int n = GetWindowTextW(static_cast<HWND>(window), buffer.data(), buffer_chars);
        return _utf8(buffer.data(), n);
    }

    unsigned long window_process_id(Handle window) override {
        DWORD pid = 0;
        GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
        return pid;
    }

    Handle open_process(unsigned long access, bool inherit_handle, unsigned long pid) override {
        return OpenProcess(static_cast<DWORD>(access), inherit_handle ? TRUE : FALSE, static_cast<DWORD>(pid));
    }

    std::optional<std::string> process_image_name(Handle process, unsigned long flags,
                                                  unsigned long buffer_chars) override {
        std::wstring buffer(static_cast<size_t>(buffer_chars), L'\0');
        DWORD size = static_cast<DWORD>(buffer_chars);
        if (!QueryFullProcessImageNameW(static_cast<HANDLE>(process), static_cast<DWORD>(flags), buffer.data(), &size))
            return std::nullopt;
        return _utf8(buffer.data(), static_cast<int>(size));
    }

    void close_handle(Handle handle) override { CloseHandle(static_cast<HANDLE>(handle)); }

    std::optional<std::uint32_t> last_input_tick() override {
        LASTINPUTINFO info{};
        info.cbSize = sizeof(LASTINPUTINFO);
        if (!GetLastInputInfo(&info)) return std::nullopt;
        return static_cast<std::uint32_t>(info.dwTime);
    }

    std::uint32_t tick_count() override { return static_cast<std::uint32_t>(GetTickCount()); }
};

} // namespace

Win32SamplerApi& system_win32_sampler_api() {
    static RealWin32SamplerApi api;
    return api;
}

} // namespace brisvane
