#pragma once

#include <optional>
#include <string>

namespace brisvane {

// The operating system's name as the platform branches tell them apart: "Windows", "Darwin" or another name.
std::string system_name();

// A name containing "Windows" is Windows, "Darwin" is macOS; anything else takes the Linux branch.
bool is_windows();
bool is_macos();

// Makes system_name() answer `name` for the lifetime of the object (tests only).
class ScopedSystemName {
public:
    explicit ScopedSystemName(std::string name);
    ~ScopedSystemName();
    ScopedSystemName(const ScopedSystemName&) = delete;
    ScopedSystemName& operator=(const ScopedSystemName&) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace brisvane
