#pragma once

#include <optional>
#include <string>

namespace brisvane {

// `mode [normal|fullscreen]`: shows the mode, or sets it. Failures to set reach the caller.
int run_mode_command(const std::optional<std::string>& mode_value);

} // namespace brisvane
