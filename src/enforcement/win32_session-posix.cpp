#include "enforcement/win32_session.h"

namespace brisvane {
namespace {

constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

// There are no Windows sessions to start a program in here: every call fails as Windows itself would for a
// missing function.
class UnavailableWin32SessionApi : public Win32SessionApi {
public:
    std::uint32_t active_console_session_id() override { return 0xFFFFFFFF; }
    std::uint32_t query_user_token(std::uint32_t, Handle&) override { return ERROR_CALL_NOT_IMPLEMENTED; }
    std::uint32_t duplicate_token(Handle, std::uint32_t, int, int, Handle&) override {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    std::uint32_t create_environment_block(Handle, bool, void*&) override { return ERROR_CALL_NOT_IMPLEMENTED; }
    void destroy_environment_block(void*) override {}
    std::uint32_t create_process_as_user(const ProcessStart&, ProcessInformation&) override {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    void close_handle(Handle) override {}
    std::string error_text(std::uint32_t code) override {
        return code == ERROR_CALL_NOT_IMPLEMENTED ? "This function is not supported on this system." : "Unknown error";
    }
    std::unique_ptr<ChildProcess> adopt_process(Handle, std::uint32_t) override { return nullptr; }
};

} // namespace

Win32SessionApi& system_win32_session_api() {
    static UnavailableWin32SessionApi instance;
    return instance;
}

} // namespace brisvane
