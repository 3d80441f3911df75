#pragma once

#include "shared/json_format.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace brisvane {

// The cloud service's root, fixed when the program is built (BRISVANE_DEFAULT_BASE_URL in CMake). A link keeps
// its own base URL, and the Cloud tab's server field can name another.
extern const char* const DEFAULT_BASE_URL;
inline constexpr long HTTP_TIMEOUT_SEC = 20;

// The one failure type of cloud calls: refused URLs, network failures before the request went out, and replies
// outside 2xx. Anything else that goes wrong reaches the caller as a plain std::runtime_error.
class CloudError : public std::runtime_error {
public:
    explicit CloudError(std::string message, std::optional<int> status = std::nullopt,
                        std::optional<std::string> code = std::nullopt);

    std::string message;
    std::optional<int> status;       // the HTTP status, absent when no reply was received
    std::optional<std::string> code; // the service's error code from the reply body
};

// Whether `url` may carry a token: https, or plain http to exactly the host 127.0.0.1 (a local test server).
// The URL is parsed, so look-alikes such as http://127.0.0.1.example/ or http://127.0.0.1@host/ fail.
bool is_allowed_endpoint(const std::string& url);

// POSTs `payload` as JSON to base_url (trailing slashes dropped) + path and returns the reply. Redirects are
// never followed; an empty 2xx body is an empty object. Safe to call from any thread.
ordered_json request(const std::string& base_url, const std::string& path, const ordered_json& payload,
                     const std::optional<std::string>& token = std::nullopt);

// Starts a pairing; the reply carries device_code, user_code and verification_uri.
ordered_json start_pairing(const std::string& name, const std::string& platform,
                           const std::optional<std::string>& agent_version,
                           const std::string& base_url = DEFAULT_BASE_URL);

// Polls a pairing: absent while the user has not approved, the reply (token and device) once approved.
std::optional<ordered_json> poll_pairing(const std::string& device_code,
                                         const std::string& base_url = DEFAULT_BASE_URL);

// The name of the local time zone, against which the day boundary is decided. Never fails.
std::string local_time_zone();

// The rules behind local_time_zone, over given files and UTC offset (absent when unknown).
std::string _time_zone_name(const std::filesystem::path& localtime_link, const std::filesystem::path& timezone_file,
                            std::optional<long> utc_offset_seconds);

} // namespace brisvane
