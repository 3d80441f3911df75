#pragma once

#include <optional>
#include <string>

namespace brisvane {

// `mode [normal|fullscreen]`: shows the mode, or sets it. Failures to set reach the caller.
int run_mode_command(const std::optional<std::string>& mode_value);

// `set-password`: asks for the new control password twice without echo and stores its record, replacing any
// stored one. Works from a terminal and from a pipe. Failures to store reach the caller.
int run_set_password_command();

// `status [--json]`: the usage status record on standard output, log lines on standard error. A failure to read
// the configuration reaches the caller.
int run_status_command(bool json);

} // namespace brisvane
