/*
 * Reports the operating system name: from uname, or fixed as "Windows" there, cached after the
 * first call. A live ScopedSystemName override takes precedence and is put back when it ends.
 */
#include "shared/sysname.h"

#include <mutex>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace brisvane {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_override;

std::string _native_name() {
#ifdef _WIN32
    return "Windows";
#else
    utsname u{};
    // Gives for example "Linux" or "Darwin"; a failed uname falls back to "Linux".
    if (uname(&u) == 0) return u.sysname;
    return "Linux";
#endif
}

} // namespace

std::string system_name() {
    std::lock_guard lock(g_mutex);
    if (g_override) return *g_override;
    static const std::string native = _native_name();
    return native;
}

// These are substring tests, so any name containing "Windows" or "Darwin" selects that branch.
bool is_windows() { return system_name().find("Windows") != std::string::npos; }
bool is_macos() { return system_name().find("Darwin") != std::string::npos; }

ScopedSystemName::ScopedSystemName(std::string name) {
    std::lock_guard lock(g_mutex);
    previous_ = g_override;
    g_override = std::move(name);
}

ScopedSystemName::~ScopedSystemName() {
    std::lock_guard lock(g_mutex);
    g_override = previous_;
}

} // namespace brisvane
