#pragma once

#include "shared/json_format.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brisvane {

inline constexpr const char* CONTROL_HOST = "127.0.0.1";
inline constexpr std::uint16_t CONTROL_PORT = 47654;

// The control protocol's reply record: {"ok": bool, "error"?: text, "data"?: object}.
ordered_json control_error(const std::string& error);

// Sends one request line to the service and returns its reply. Never throws: an unreachable service gives
// "service not reachable (is it running?): {e}", a closed connection "empty response", anything else the
// failure's text. `timeout_seconds` bounds the connection attempt and each send and receive.
ordered_json send_command(const std::string& action, const std::optional<std::string>& password = std::nullopt,
                          const std::optional<ordered_json>& payload = std::nullopt, double timeout_seconds = 5.0,
                          std::uint16_t port = CONTROL_PORT);

} // namespace brisvane
