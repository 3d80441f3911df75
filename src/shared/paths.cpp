/*
 * Resolves the install directory, the home directory, the per-user data directory and the file
 * paths built on them. Platform branches go through is_windows() and is_macos(), except where an
 * API exists on only one platform. The install directory is computed once and cached, but a live
 * ScopedBaseDir override, checked first under a mutex, takes precedence.
 */
#include "shared/paths.h"

#include "shared/sysname.h"

#include <cstdlib>
#include <mutex>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace brisvane {
namespace {

std::mutex g_mutex;
std::optional<fs::path> g_base_override;

std::string _env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

fs::path executable_path() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return fs::path(std::wstring(buf, n));
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return p;
    // When the link cannot be read, falls back to a path relative to the current directory.
    return fs::absolute("brisvane");
#endif
}

fs::path base_dir_for_executable(const fs::path& executable) {
    fs::path dir = executable.parent_path();
    // For an executable at B/bin/brisvane, the Windows rule gives B and other systems give B/bin.
    return is_windows() ? dir.parent_path() : dir;
}

fs::path get_base_dir() {
    std::lock_guard lock(g_mutex);
    if (g_base_override) return *g_base_override;
    // Initialised on the first call that finds no override, and never recomputed after that.
    static const fs::path script_dir = base_dir_for_executable(executable_path());
    return script_dir;
}

fs::path home_dir() {
#ifdef _WIN32
    std::string profile = _env("USERPROFILE");
    if (!profile.empty()) return profile;
#endif
    // Order of preference: USERPROFILE on Windows, then HOME, then the password database entry,
    // and finally the current directory.
    std::string home = _env("HOME");
    if (!home.empty()) return home;
#ifndef _WIN32
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
    return fs::current_path();
}

fs::path get_user_data_dir() {
    fs::path base;
    if (is_windows()) {
        std::string local = _env("LOCALAPPDATA");
        base = local.empty() ? home_dir() / "AppData" / "Local" : fs::path(local);
    } else if (is_macos()) {
        base = home_dir() / "Library" / "Application Support";
    } else {
        std::string xdg = _env("XDG_DATA_HOME");
        base = xdg.empty() ? home_dir() / ".local" / "share" : fs::path(xdg);
    }
    fs::path dir = base / "brisvane";
    fs::create_directories(dir);
    if (!is_windows()) {
        std::error_code ignored;
        // Replace sets the mode to 0700, shutting out other users; unlike a creation failure, a
        // failure here is ignored.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
    }
    return dir;
}

fs::path usage_file_path() { return get_base_dir() / "usage_file.json"; }
fs::path config_path() { return get_base_dir() / "config.json"; }
fs::path log_file_path() { return home_dir() / "notify.log"; }

ScopedBaseDir::ScopedBaseDir(fs::path dir) {
    std::lock_guard lock(g_mutex);
    // Saving the previous override lets nested scopes unwind in reverse order.
    previous_ = g_base_override;
    g_base_override = std::move(dir);
}

ScopedBaseDir::~ScopedBaseDir() {
    std::lock_guard lock(g_mutex);
    g_base_override = previous_;
}

} // namespace brisvane
