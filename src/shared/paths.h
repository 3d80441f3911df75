#pragma once

#include <filesystem>
#include <optional>

namespace brisvane {

namespace fs = std::filesystem;

// The install directory: owned by root / SYSTEM and written only by the service. Computed once.
fs::path get_base_dir();

// The rule behind get_base_dir: on Windows the executable lies one level below the install directory.
fs::path base_dir_for_executable(const fs::path& executable);

// The running executable's absolute path.
fs::path executable_path();

// The per-user data directory ("brisvane" under the platform's per-user base), created if needed and made
// owner-only outside Windows. Creation failures reach the caller.
fs::path get_user_data_dir();

// The home directory of the user this process runs as.
fs::path home_dir();

fs::path usage_file_path();
fs::path config_path();
fs::path log_file_path();

// Makes get_base_dir() answer `dir` for the lifetime of the object (tests only).
class ScopedBaseDir {
public:
    explicit ScopedBaseDir(fs::path dir);
    ~ScopedBaseDir();
    ScopedBaseDir(const ScopedBaseDir&) = delete;
    ScopedBaseDir& operator=(const ScopedBaseDir&) = delete;

private:
    std::optional<fs::path> previous_;
};

} // namespace brisvane
