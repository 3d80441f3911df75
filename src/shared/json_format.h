#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace brisvane {

using ordered_json = nlohmann::ordered_json;

// The JSON layouts the system writes. Every file and wire format names one of these.
enum class JsonStyle {
    Indent4,      // config.json by the service and the console setup; non-ASCII kept
    Indent2,      // config.json by the mode and pause writers; non-ASCII kept
    Indent2Ascii, // dns_state.json; \u escapes
    OneLineAscii, // usage file, auth.json, device.json, control lines: ", " and ": ", \u escapes
    OneLine,      // request bodies: ", " and ": ", non-ASCII kept
    Canonical,    // signed payloads: keys sorted at every level, no white space, non-ASCII kept
};

// Serialises `value` in `style`. Bytes that are not valid UTF-8 inside strings are replaced with U+FFFD.
std::string dump_json(const ordered_json& value, JsonStyle style);
std::string dump_json(const nlohmann::json& value, JsonStyle style);

// Parses JSON text keeping member order; throws nlohmann::json::exception on malformed input.
ordered_json parse_json(const std::string& text);

} // namespace brisvane
