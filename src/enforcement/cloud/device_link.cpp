/*
 * Keeps the device link record in the install directory and checks signed remote commands and
 * policies. The link record is read afresh from disk on every call to load_device, is_linked and
 * reporter_token, written root-only by save_device and removed by clear_device. verify_mac
 * rebuilds the five-line text from _canonical using the stored device id and the command's fields,
 * then compares its HMAC-SHA256, keyed by the control password record's derived key, with the
 * command's mac. within_caps bounds a remote policy's daily limit, pomodoro minute and block
 * window, measuring the window through _minute_of_day and blocked_minutes.
 */
#include "enforcement/cloud/device_link.h"

#include "shared/atomic_file.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/state.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace brisvane {
namespace {

// An all-blank or empty view gives an empty view; otherwise the span from the first to the last
// non-blank character.
std::string_view _trim(std::string_view s) {
    const char* blanks = " \t\r\n\f\v";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Reads a JSON value as a whole number the way the signer's tools do: an integer, a finite number (its fraction
// dropped) or text holding an integer. Throws for anything else.
long long _as_integer(const ordered_json& v, const char* what) {
    // Unsigned values are sent on to the next branch so that one above the long long maximum falls
    // through to the throw.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            return static_cast<long long>(u);
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // The 9.2e18 bound keeps the cast below the long long maximum; the cast truncates toward
        // zero, so 3.9 gives 3 and -3.9 gives -3.
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    } else if (v.is_string()) {
        std::string_view text = _trim(v.get_ref<const std::string&>());
        // from_chars accepts a '-' but not a '+', so " +42 " trims to "+42", loses the sign and
        // parses as 42.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        long long n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be consumed: "42x" stops at the x and is refused, as is empty text.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return n;
    }
    // Null, booleans, arrays and objects also end here, so a missing expires_at, passed in as
    // null, throws.
    throw std::runtime_error(std::string("invalid literal for an integer in ") + what + ": " +
                             dump_json(v, JsonStyle::OneLine));
}

// A strict JSON integer: booleans and numbers with a fraction do not count.
std::optional<long long> _strict_integer(const ordered_json& v) {
    // Unsigned values also count as integers, so they are checked first to refuse those above the
    // long long maximum.
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    return std::nullopt;
}

// Only ASCII digits, with no sign or blanks: "07" gives 7, an empty part gives none.
std::optional<int> _digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 100000) return std::nullopt; // far beyond any hour or minute; also stops overflow
    }
    return static_cast<int>(value);
}

} // namespace

fs::path device_file_path() {
    return get_base_dir() / DEVICE_FILE;
}

std::optional<ordered_json> load_device(const fs::path& path) {
    std::error_code ec;
    // Only a confirmed absence returns silently; when the existence check itself fails, the read
    // is still tried so that its failure is logged.
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    try {
        ordered_json record = parse_json(read_file(path));
        // A file that parses but holds, say, an array is logged and treated as not linked.
        if (!record.is_object()) throw std::runtime_error("device file does not hold a JSON object");
        return record;
    } catch (const std::exception& e) {
        notify(std::string("Failed to read device file: ") + e.what());
        return std::nullopt;
    }
}

void save_device(const ordered_json& record, const fs::path& path) {
    // Root-only from the first byte: the file carries the cloud token.
    write_private_file(path, dump_json(record, JsonStyle::OneLineAscii));
    protect_file(path, false);
}

void clear_device(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    // A missing file removes nothing and sets no error, so only real failures are logged.
    if (ec) notify("Failed to remove device file: " + errno_message(ec.value(), path));
}

bool is_linked(const fs::path& path) {
    return load_device(path).has_value();
}

std::string new_reporter_token() {
    return to_hex(random_bytes(REPORTER_TOKEN_BYTES));
}

std::optional<std::string> reporter_token(const fs::path& path) {
    auto link = load_device(path);
    if (!link) return std::nullopt;
    auto it = link->find("reporter_token");
    // A non-string or empty token is reported as absent.
    if (it == link->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

ordered_json signing_parameters(const fs::path& secret_path) {
    auto record = load_secret(secret_path);
    if (!record || record->empty()) return ordered_json::object();
    auto salt = record->find("salt");
    ordered_json out;
    // A missing or non-string salt is reported as empty text.
    out["control_salt"] = salt != record->end() && salt->is_string() ? salt->get<std::string>() : std::string();
    // The browser needs a usable count; a damaged one is reported as the default, and no MAC verifies anyway.
    out["control_iterations"] = record_iterations(*record).value_or(PBKDF2_ITERATIONS);
    return out;
}

std::string _canonical(long long device_id, std::string_view action, std::string_view nonce, long long expires_at,
                       const ordered_json& payload) {
    std::string out = std::to_string(device_id);
    out += '\n';
    out += action;
    out += '\n';
    out += nonce;
    out += '\n';
    out += std::to_string(expires_at);
    out += '\n';
    // A missing or null payload is signed as {}, so leaving it out and sending an empty object
    // give the same MAC.
    out += dump_json(payload.is_null() ? ordered_json::object() : payload, JsonStyle::Canonical);
    return out;
}

bool verify_mac(const ordered_json& device_id, const ordered_json& command, const fs::path& secret_path) {
    auto record = load_secret(secret_path);
    if (!record) return false;
    auto hash = record->find("hash");
    if (hash == record->end() || !hash->is_string()) return false;
    auto key = from_hex(hash->get_ref<const std::string&>());
    // Only a full derived key counts: an empty or short one would let anybody sign.
    if (!key || key->size() != PASSWORD_KEY_BYTES) return false;

    if (!command.is_object()) return false;
    auto text_field = [&](const char* name) -> std::optional<std::string> {
        auto it = command.find(name);
        // Missing or null fields read as empty text; only a non-string value refuses the command.
        // An empty mac can never equal a 64-digit hex digest.
        if (it == command.end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto expires = command.find("expires_at");
    // These conversions run before the text fields are checked and may throw. expires_at is only
    // bound into the signed text; it is not compared with the clock here.
    const long long expires_at = _as_integer(expires == command.end() ? ordered_json() : *expires, "expires_at");
    const long long id = _as_integer(device_id, "device_id");
    auto action = text_field("action");
    auto nonce = text_field("nonce");
    auto mac = text_field("mac");
    if (!action || !nonce || !mac) return false;
    auto payload = command.find("payload");

    std::string canonical =
        _canonical(id, *action, *nonce, expires_at, payload == command.end() ? ordered_json() : *payload);
    // The mac must match to_hex's output character for character, so its letter case matters.
    return constant_time_equal(to_hex(hmac_sha256(*key, canonical)), *mac);
}

std::optional<int> _minute_of_day(const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    auto colon = text.find(':');
    // Exactly one colon is allowed: "7:05" and "7:5" both give 425, while "24:00" and "7:05:00"
    // are refused.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    auto hour = _digits(text.substr(0, colon));
    auto minute = _digits(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return *hour * 60 + *minute;
}

std::optional<int> blocked_minutes(const ordered_json& start_at, const ordered_json& end_at) {
    auto start = _minute_of_day(start_at);
    auto end = _minute_of_day(end_at);
    if (!start || !end) return std::nullopt;
    // Across midnight, 22:00 to 7:00 gives 1440 - 1320 + 420 = 540; equal ends give 1440.
    if (*end > *start) return *end - *start;
    return MINUTES_PER_DAY - *start + *end;
}

bool within_caps(const ordered_json& policy) {
    if (!policy.is_object()) return false;
    for (const char* name : {"weekday", "weekend"}) {
        auto profile = policy.find(name);
        if (profile == policy.end() || !profile->is_object()) return false;
        auto limit = profile->find("DAILY_LIMIT_HOURS");
        if (limit == profile->end()) return false;
        auto hours = _strict_integer(*limit);
        // The limit must be a strict JSON integer, so 1.5, "2" and true are refused, as is any
        // value below the minimum.
        if (!hours || *hours < REMOTE_CAPS.MIN_DAILY_LIMIT_HOURS) return false;
        auto pomodoro = profile->find("POMODORO_START");
        // POMODORO_START may be absent or null; any other value must be an integer from 0 to 59.
        if (pomodoro != profile->end() && !pomodoro->is_null()) {
            auto minute = _strict_integer(*pomodoro);
            if (!minute || *minute < 0 || *minute > 59) return false;
        }
        auto start = profile->find("BLOCK_START");
        auto end = profile->find("BLOCK_END");
        // Missing ends become null, which _minute_of_day refuses, so both ends are required; equal
        // ends give 1440 minutes, above the 1380 cap.
        auto minutes = blocked_minutes(start == profile->end() ? ordered_json() : *start,
                                       end == profile->end() ? ordered_json() : *end);
        if (!minutes || *minutes > REMOTE_CAPS.MAX_BLOCK_MINUTES) return false;
    }
    return true;
}

} // namespace brisvane
