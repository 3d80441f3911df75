/*
 * Loads the JSON configuration, requires its weekday and weekend profiles, and parses their block
 * times from H:M text with lenient integer rules. update_config does a read-modify-write of the
 * file under one in-process mutex and writes the result atomically. validate_time is a separate,
 * stricter check that accepts only zero-padded HH:MM text.
 */
#include "shared/config.h"

#include "shared/atomic_file.h"
#include "shared/log.h"

#include <cctype>
#include <mutex>

namespace brisvane {
namespace {

// Serializes update_config calls within this process only.
std::mutex g_config_mutex;

// Python-style int(): blanks around, an optional sign, decimal digits with single underscores between them.
std::optional<long long> _lenient_int(const std::string& text) {
    // For example, " 7 " gives 7, "0_5" gives 5 and "-3" gives -3. "1__0", "_1" and "1_" are all
    // rejected.
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    if (b < e && (text[b] == '+' || text[b] == '-')) ++b;
    // The sign is found by looking one character back, since b moved past it only if it was there.
    bool negative = b > 0 && text[b - 1] == '-';
    // An empty text or a lone sign gives nullopt.
    if (b >= e) return std::nullopt;
    long long v = 0;
    bool last_digit = false;
    for (size_t i = b; i < e; ++i) {
        char c = text[i];
        if (c == '_' && last_digit && i + 1 < e) {
            last_digit = false;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // Prevents overflow: "1234567" stops at the seventh digit with v = 123456 and returns
        // 100000, which convert_time then rejects as out of range.
        if (v > 100000) return 100000; // far out of range either way
        v = v * 10 + (c - '0');
        last_digit = true;
    }
    if (!last_digit) return std::nullopt;
    return negative ? -v : v;
}

// Throws ConfigError for a missing or non-string key; convert_time throws for invalid text.
TimeOfDay _profile_time(const ordered_json& profile, const char* profile_name, const char* key) {
    auto it = profile.find(key);
    if (it == profile.end()) throw ConfigError(std::string("missing ") + key + " in " + profile_name);
    if (!it->is_string()) throw ConfigError(std::string(key) + " in " + profile_name + " is not a time text");
    return convert_time(it->get<std::string>());
}

DayProfile _profile(const ordered_json& config, const char* name) {
    auto it = config.find(name);
    if (it == config.end()) throw ConfigError(std::string("missing profile '") + name + "'");
    if (!it->is_object()) throw ConfigError(std::string("profile '") + name + "' is not an object");
    DayProfile p;
    // A missing key yields null. These two values are stored as raw JSON and not checked here.
    p.daily_limit_hours = it->value("DAILY_LIMIT_HOURS", ordered_json());
    p.pomodoro_start = it->value("POMODORO_START", ordered_json());
    p.block_start = _profile_time(*it, name, "BLOCK_START");
    p.block_end = _profile_time(*it, name, "BLOCK_END");
    return p;
}

} // namespace

// For example, "7:5" gives 7:05 and " 07 : 30 " gives 7:30. "24:00" fails the hour range, and
// "7:30:00" fails as not H:M.
TimeOfDay convert_time(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos)
        throw ConfigError("invalid time '" + text + "': expected H:M");
    auto h = _lenient_int(text.substr(0, colon));
    auto m = _lenient_int(text.substr(colon + 1));
    if (!h || !m) throw ConfigError("invalid time '" + text + "': not a number");
    if (*h < 0 || *h > 23) throw ConfigError("invalid time '" + text + "': hour must be in 0..23");
    if (*m < 0 || *m > 59) throw ConfigError("invalid time '" + text + "': minute must be in 0..59");
    return {static_cast<int>(*h), static_cast<int>(*m)};
}

bool validate_time(const std::string& t) {
    auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    // Only exact zero-padded HH:MM passes, so "07:30" is true and "7:30" is false. The size check
    // comes first, so the indexing never reads past the string.
    if (t.size() != 5 || t[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
    int h = (t[0] - '0') * 10 + (t[1] - '0');
    int m = (t[3] - '0') * 10 + (t[4] - '0');
    return h <= 23 && m <= 59;
}

ordered_json read_config_json(const fs::path& path) {
    std::string text = read_file(path);
    try {
        return parse_json(text);
    } catch (const std::exception& e) {
        throw ConfigError(path.string() + ": " + e.what());
    }
}

Config load_config(const std::string& path) {
    // The given path is taken relative to get_base_dir.
    fs::path full = get_base_dir() / path;
    notify("Config file is read from " + full.string());
    Config c;
    try {
        c.raw = read_config_json(full);
    } catch (const ConfigError&) {
        throw;
    } catch (const std::exception& e) {
        throw ConfigError(e.what());
    }
    if (!c.raw.is_object()) throw ConfigError(full.string() + ": the configuration is not a JSON object");
    // Both profiles are required, and either one missing makes loading fail.
    c.weekday = _profile(c.raw, "weekday");
    c.weekend = _profile(c.raw, "weekend");
    return c;
}

void write_config(const fs::path& path, const ordered_json& config, JsonStyle style) {
    write_file_atomic(path, dump_json(config, style));
}

void update_config(const fs::path& path, JsonStyle style, const std::function<void(ordered_json&)>& change,
                   bool missing_is_empty) {
    std::lock_guard lock(g_config_mutex);
    std::error_code ec;
    // The file counts as missing only when the existence check itself succeeded. If that check
    // fails, or missing_is_empty is false, read_config_json reports the problem instead.
    const bool missing = missing_is_empty && !fs::exists(path, ec) && !ec;
    ordered_json j = missing ? ordered_json::object() : read_config_json(path);
    if (!j.is_object()) throw ConfigError(path.string() + ": the configuration is not a JSON object");
    // change runs while the lock is held. If it throws, nothing is written.
    change(j);
    write_config(path, j, style);
}

} // namespace brisvane
