#pragma once

#include "shared/command_runner.h"

#include <cstdint>
#include <memory>
#include <string>

namespace brisvane {

// The Win32 calls that start a program as the user logged in at the console, one method per call with the
// parameters the launch chooses. The Windows binding passes them straight through; tests simulate them.
// Every call but the first returns 0 on success or the Win32 error code of its failure.
class Win32SessionApi {
public:
    using Handle = void*;

    static constexpr std::uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
    static constexpr std::uint32_t GENERIC_ALL = 0x10000000;
    static constexpr int SECURITY_IMPERSONATION = 2; // SECURITY_IMPERSONATION_LEVEL SecurityImpersonation
    static constexpr int TOKEN_PRIMARY = 1;          // TOKEN_TYPE TokenPrimary
    static constexpr std::uint32_t CREATE_UNICODE_ENVIRONMENT = 0x400;

    virtual ~Win32SessionApi() = default;

    // WTSGetActiveConsoleSessionId.
    virtual std::uint32_t active_console_session_id() = 0;
    // WTSQueryUserToken.
    virtual std::uint32_t query_user_token(std::uint32_t session_id, Handle& token) = 0;
    // DuplicateTokenEx without security attributes.
    virtual std::uint32_t duplicate_token(Handle token, std::uint32_t desired_access, int impersonation_level,
                                          int token_type, Handle& new_token) = 0;
    // CreateEnvironmentBlock.
    virtual std::uint32_t create_environment_block(Handle token, bool inherit, void*& environment) = 0;
    // DestroyEnvironmentBlock.
    virtual void destroy_environment_block(void* environment) = 0;

    struct ProcessStart {
        Handle token = nullptr;
        std::string command_line; // UTF-8; the binding hands the call a writable wide copy
        std::uint32_t creation_flags = 0;
        void* environment = nullptr;
        std::string desktop; // STARTUPINFOW.lpDesktop; the rest of the structure is zeroed
    };
    struct ProcessInformation {
        Handle process = nullptr;
        Handle thread = nullptr;
        std::uint32_t pid = 0;
    };
    // CreateProcessAsUserW with no application name, no security attributes, no handle inheritance and the
    // inherited working directory.
    virtual std::uint32_t create_process_as_user(const ProcessStart& start, ProcessInformation& info) = 0;
    // CloseHandle.
    virtual void close_handle(Handle handle) = 0;
    // The system's text for an error code (FormatMessageW).
    virtual std::string error_text(std::uint32_t code) = 0;
    // A pollable handle on a started process that takes over its process handle.
    virtual std::unique_ptr<ChildProcess> adopt_process(Handle process, std::uint32_t pid) = 0;
};

// The binding of this platform. Outside Windows every call fails, so a launch there reports a failure.
Win32SessionApi& system_win32_session_api();

} // namespace brisvane
