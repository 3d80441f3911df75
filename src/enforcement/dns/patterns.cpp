/*
 * Checks, normalizes and reduces the text forms of blocklist entries and looked-up names, without
 * touching DNS itself. trim_space and ascii_lower feed the other functions. validate_pattern sorts
 * a pattern into a regex, a leading wildcard or a plain domain, and checks it by those rules.
 * normalize_pattern produces the stored form. registrable_domain cuts a name down to the two or
 * three labels under which its lookups are counted.
 */
#include "enforcement/dns/patterns.h"

#include "enforcement/dns/pcre_regex.h"

#include <algorithm>
#include <vector>

namespace brisvane {

namespace {

// The whole name's limit applies after trimming and lower-casing; the label limit applies to each
// dot-separated part.
constexpr std::size_t DOMAIN_MAX_CHARS = 253;
constexpr std::size_t LABEL_MAX_CHARS = 63;

// Space and two ranges of control bytes count; any other byte below 0x80 is not space, and bytes
// from 0x80 up are left to the multibyte table.
bool _is_ascii_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Length of a Unicode white-space character encoded at the start (or, with `at_end`, at the end) of `s`; 0 if none.
std::size_t _space_length(std::string_view s, bool at_end) {
    static constexpr std::string_view UNICODE_SPACES[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (s.empty()) return 0;
    unsigned char edge = static_cast<unsigned char>(at_end ? s.back() : s.front());
    if (_is_ascii_space(edge)) return 1;
    // Every byte of a multibyte UTF-8 sequence is 0x80 or above, so an ASCII edge byte that is not
    // space can begin or end no table entry.
    if (edge < 0x80) return 0;
    for (std::string_view sp : UNICODE_SPACES)
        if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
    return 0;
}

// Only lower-case letters, digits and inner hyphens pass, so callers lower-case first. An empty
// label, as between two dots or after a trailing dot, fails.
bool _is_label(std::string_view label) {
    if (label.empty() || label.size() > LABEL_MAX_CHARS) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

} // namespace

std::string_view trim_space(std::string_view s) {
    // Whole characters are removed repeatedly, so any mix of ASCII and multibyte spaces at either
    // end goes.
    while (std::size_t n = _space_length(s, false))
        s.remove_prefix(n);
    while (std::size_t n = _space_length(s, true))
        s.remove_suffix(n);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool looks_like_domain(std::string_view s) {
    const std::string lowered = ascii_lower(trim_space(s));
    if (lowered.empty() || lowered.size() > DOMAIN_MAX_CHARS) return false;
    std::size_t labels = 0;
    std::size_t start = 0;
    while (true) {
        // When no dot remains, dot - start wraps to a huge count and substr takes the rest of the
        // text as the last label.
        std::size_t dot = lowered.find('.', start);
        std::string_view label = std::string_view(lowered).substr(start, dot - start);
        if (!_is_label(label)) return false;
        ++labels;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // A single label such as 'localhost' is rejected. Example: 'Mail.Example.com ' trims and
    // lowers to three valid labels and passes. 'example.com.' fails, since its trailing dot leaves
    // an empty last label.
    return labels >= 2;
}

PatternVerdict validate_pattern(std::string_view pattern) {
    const std::string_view p = trim_space(pattern);
    if (p.empty()) return {false, "empty"};
    // The regex prefix is tested first, so a '*' inside an 're:' pattern is judged by the regex
    // engine, not by the wildcard rules.
    if (p.starts_with(REGEX_PREFIX)) {
        std::string error = Regex::compile_error(p.substr(REGEX_PREFIX.size()));
        if (!error.empty()) return {false, "bad regex: " + error};
        return {true, ""};
    }
    // Example: '*.ads.example.com' passes; 'ads.*.com' fails for its inner wildcard, and '*.*.com'
    // fails for a second one.
    if (p.find('*') != std::string_view::npos) {
        if (!p.starts_with(WILDCARD_PREFIX)) return {false, "wildcard must appear as leading '*.'"};
        std::string_view rest = p.substr(WILDCARD_PREFIX.size());
        if (rest.find('*') != std::string_view::npos) return {false, "only one wildcard allowed"};
        if (!looks_like_domain(rest)) return {false, "domain after '*.' is not valid"};
        return {true, ""};
    }
    if (!looks_like_domain(p)) return {false, "not a valid domain"};
    return {true, ""};
}

PatternVerdict validate_pattern(const nlohmann::json& pattern) {
    if (!pattern.is_string()) return {false, "not a string"};
    return validate_pattern(pattern.get_ref<const std::string&>());
}

std::string normalize_pattern(std::string_view pattern) {
    const std::string_view p = trim_space(pattern);
    // Expression text is kept as written; only plain and wildcard patterns are lowered.
    if (p.starts_with(REGEX_PREFIX)) return std::string(p);
    return ascii_lower(p);
}

// Leading and trailing dots are stripped and empty labels from doubled dots are skipped, so the
// result never holds an empty label. An empty or all-dot name gives the empty text.
std::string registrable_domain(std::string_view name) {
    while (!name.empty() && name.front() == '.')
        name.remove_prefix(1);
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    const std::string lowered = ascii_lower(name);
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    // Running up to start == size lets the last label, which has no dot after it, be taken.
    while (start <= lowered.size()) {
        std::size_t dot = std::min(lowered.find('.', start), lowered.size());
        if (dot > start) labels.push_back(std::string_view(lowered).substr(start, dot - start));
        start = dot + 1;
    }
    auto join_last = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = labels.size() - n; i < labels.size(); ++i) {
            if (!out.empty()) out += '.';
            out += labels[i];
        }
        return out;
    };
    if (labels.size() <= 2) return join_last(labels.size());
    const std::string last_two = join_last(2);
    if (std::find(MULTI_LABEL_SUFFIXES.begin(), MULTI_LABEL_SUFFIXES.end(), last_two) != MULTI_LABEL_SUFFIXES.end())
        return join_last(3);
    return last_two;
}

} // namespace brisvane
