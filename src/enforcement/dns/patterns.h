#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace brisvane {

// Two-label public suffixes under which names are registered one level deeper. Fixed on purpose: no full
// public-suffix list is consulted.
inline constexpr std::array<std::string_view, 29> MULTI_LABEL_SUFFIXES = {
    "ac.jp",  "ac.uk",  "co.id",  "co.il",  "co.in",  "co.jp",  "co.kr",  "co.nz",  "co.th",  "co.uk",
    "co.za",  "go.jp",  "me.uk",  "ne.jp",  "or.jp",  "com.ar", "com.au", "com.br", "com.cn", "com.hk",
    "com.mx", "com.pl", "com.sg", "com.tr", "com.tw", "gov.uk", "net.au", "org.au", "org.uk"};

inline constexpr std::string_view REGEX_PREFIX = "re:";
inline constexpr std::string_view WILDCARD_PREFIX = "*.";

// (accepted, reason): reason is empty when accepted, otherwise the rejection text shown to the user.
using PatternVerdict = std::pair<bool, std::string>;

// Checks one blocklist pattern; never throws and never changes the pattern.
PatternVerdict validate_pattern(std::string_view pattern);
inline PatternVerdict validate_pattern(const std::string& pattern) {
    return validate_pattern(std::string_view(pattern));
}
inline PatternVerdict validate_pattern(const char* pattern) {
    return validate_pattern(std::string_view(pattern));
}
// The same for a configuration value, which may not be a text at all ("not a string").
PatternVerdict validate_pattern(const nlohmann::json& pattern);

// The stored form: trimmed; lower-cased unless it is an "re:" expression. Does not validate.
std::string normalize_pattern(std::string_view pattern);

// True when `s` (trimmed, compared in lower case) is a domain of two or more valid labels, 253 characters at most.
bool looks_like_domain(std::string_view s);

// The name reduced to the domain under which its lookups are counted.
std::string registrable_domain(std::string_view name);

// Surrounding white space removed (ASCII and the common Unicode spaces, as a person may paste them).
std::string_view trim_space(std::string_view s);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view s);

} // namespace brisvane
