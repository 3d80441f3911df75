#pragma once

#include <optional>
#include <string>

namespace brisvane {

// `mode [normal|fullscreen]`: shows the mode, or sets it. Failures to set reach the caller.
int run_mode_command(const std::optional<std::string>& mode_value);

// `status [--json]`: the usage status record on standard output, log lines on standard error. A failure to read
// the configuration reaches the caller.
int run_status_command(bool json);

} // namespace brisvane
