#pragma once

namespace brisvane {

// The one version string; the release process rewrites only this definition (via the project version).
inline constexpr const char* APP_VERSION = BRISVANE_VERSION;

} // namespace brisvane
