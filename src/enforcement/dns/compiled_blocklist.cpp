#include "enforcement/dns/compiled_blocklist.h"

#include "enforcement/dns/patterns.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

namespace brisvane {

namespace {

constexpr std::uint8_t LITERAL = 1;
constexpr std::uint8_t WILDCARD = 2;

constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

// Names are hashed from their last character backwards, so one pass over a name yields the hash of every
// label suffix; the final mix spreads the bits for the table index and tag.
inline std::uint64_t _step(std::uint64_t h, char c) {
    return (h ^ std::uint8_t(c)) * FNV_PRIME;
}

inline std::uint64_t _mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

std::uint64_t _hash(std::string_view s) {
    std::uint64_t h = FNV_OFFSET;
    for (std::size_t i = s.size(); i-- > 0;)
        h = _step(h, s[i]);
    return h;
}

inline void _prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

inline bool _is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

inline bool _has_upper(std::string_view s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

inline bool _is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The literal text every match of `expression` must begin with, lower-cased, or empty when that cannot be told
// safely. Conservative on purpose: anything unusual gives no prefix, which only costs speed.
std::string _literal_prefix(std::string_view expression) {
    std::string_view e = expression;
    // An alternative at the top level means no common prefix.
    int depth = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
        char c = e[i];
        if (c == '\\') {
            if (i + 1 < e.size() && e[i + 1] == 'Q') return ""; // quoted text: not worth following
            ++i;
        } else if (c == '[') {
            // Skip the class; a ']' right after '[' or '[^' belongs to it.
            std::size_t j = i + 1;
            if (j < e.size() && e[j] == '^') ++j;
            if (j < e.size() && e[j] == ']') ++j;
            for (; j < e.size() && e[j] != ']'; ++j) {
                if (e[j] == '\\')
                    ++j;
                else if (e[j] == '[' && j + 1 < e.size() && e[j + 1] == ':') {
                    std::size_t close = e.find(":]", j + 2);
                    if (close == std::string_view::npos) return "";
                    j = close + 1;
                }
            }
            i = j;
        } else if (c == '(') {
            // Comments, verbs and extended mode change how the rest reads.
            if (e.substr(i).starts_with("(*") || e.substr(i).starts_with("(?#")) return "";
            if (e.substr(i).starts_with("(?")) {
                for (std::size_t j = i + 2;
                     j < e.size() && (std::isalpha(static_cast<unsigned char>(e[j])) || e[j] == '-' || e[j] == '^');
                     ++j)
                    if (e[j] == 'x') return "";
            }
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth == 0) {
            return "";
        }
    }
    std::size_t i = 0;
    if (!e.empty() && e[0] == '^') i = 1; // the start anchor adds nothing to a match that starts at 0 anyway
    std::string prefix;
    while (i < e.size()) {
        char c = e[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            prefix += char(std::tolower(static_cast<unsigned char>(c)));
            ++i;
        } else if (c == '\\' && i + 1 < e.size() && std::strchr(".-/:_", e[i + 1]) && e[i + 1] != '\0') {
            prefix += e[i + 1];
            i += 2;
        } else {
            break;
        }
    }
    // A quantifier makes the last literal optional or repeatable in ways not worth following.
    if (!prefix.empty() && i < e.size() && (e[i] == '?' || e[i] == '*' || e[i] == '{')) prefix.pop_back();
    return prefix;
}

} // namespace

std::shared_ptr<const CompiledBlocklist> CompiledBlocklist::compile(const std::vector<std::string>& patterns) {
    auto list = std::make_shared<CompiledBlocklist>();
    std::size_t domains = 0;
    for (const auto& p : patterns)
        if (!trim_space(p).starts_with(REGEX_PREFIX)) ++domains;
    // Room for every domain at a load of at most one half: short probe runs, and no rehash while building.
    list->slots_.assign(std::bit_ceil(std::max<std::size_t>(16, domains * 2)), 0);
    list->arena_.reserve(domains * 20);

    for (const auto& p : patterns) {
        if (!validate_pattern(p).first) continue;
        std::string normalized = normalize_pattern(p);
        std::string_view n = normalized;
        if (n.starts_with(REGEX_PREFIX)) {
            list->_add_regex(n.substr(REGEX_PREFIX.size()));
        } else if (n.starts_with(WILDCARD_PREFIX)) {
            list->_add_domain(n.substr(WILDCARD_PREFIX.size()), WILDCARD);
        } else {
            list->_add_domain(n, LITERAL);
        }
        ++list->pattern_count_;
    }
    list->arena_.shrink_to_fit();
    return list;
}

void CompiledBlocklist::_add_domain(std::string_view domain, std::uint8_t kind) {
    const std::uint64_t h = _mix(_hash(domain));
    const std::uint32_t tag = std::uint32_t(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        std::uint64_t slot = slots_[i];
        if (slot == 0) {
            slots_[i] = (std::uint64_t(tag) << 32) | std::uint32_t(arena_.size() + 1);
            arena_ += char(domain.size());
            arena_ += char(kind);
            arena_ += domain;
            ++domain_count_;
            return;
        }
        if (std::uint32_t(slot >> 32) != tag) continue;
        const std::size_t offset = std::uint32_t(slot) - 1;
        if (std::uint8_t(arena_[offset]) == domain.size() &&
            std::memcmp(arena_.data() + offset + 2, domain.data(), domain.size()) == 0) {
            arena_[offset + 1] = char(std::uint8_t(arena_[offset + 1]) | kind);
            return;
        }
    }
}

std::uint8_t CompiledBlocklist::_lookup(std::uint64_t h, std::string_view key) const {
    const std::uint32_t tag = std::uint32_t(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        std::uint64_t slot = slots_[i];
        if (slot == 0) return 0;
        if (std::uint32_t(slot >> 32) != tag) continue;
        std::size_t offset = std::uint32_t(slot) - 1;
        if (std::uint8_t(arena_[offset]) == key.size() &&
            std::memcmp(arena_.data() + offset + 2, key.data(), key.size()) == 0)
            return std::uint8_t(arena_[offset + 1]);
    }
}

bool CompiledBlocklist::_domain_matches(std::string_view name) const {
    const std::size_t n = name.size();
    if (domain_count_ == 0 || n < 3) return false;
    // Start of the first label that a wildcard may not skip over (empty, or not of a-z, 0-9 and hyphen).
    std::size_t first_bad = std::string_view::npos;
    for (std::size_t i = 0, label_start = 0; i < n; ++i) {
        char c = name[i];
        if (c == '.') {
            if (i == label_start) {
                first_bad = label_start;
                break;
            }
            label_start = i + 1;
        } else if (!_is_label_char(c)) {
            first_bad = label_start;
            break;
        }
    }
    const bool www = name.starts_with("www.");
    // Every label suffix is hashed in one backward pass and its slot fetched ahead, so the table lookups of one
    // name wait on memory together rather than one after another (the table outgrows the caches at 1M patterns).
    struct Probe {
        std::size_t start;
        std::uint64_t mixed;
    };
    constexpr std::size_t MAX_PROBES = 16;
    Probe probes[MAX_PROBES];
    std::size_t pending = 0;
    const std::size_t mask = slots_.size() - 1;
    auto settle = [&]() {
        for (std::size_t k = 0; k < pending; ++k) {
            const std::size_t i = probes[k].start;
            const std::uint8_t kinds = _lookup(probes[k].mixed, name.substr(i));
            if (kinds == 0) continue;
            if (i == 0) return true;
            if ((kinds & WILDCARD) && (first_bad == std::string_view::npos || first_bad >= i)) return true;
            if ((kinds & LITERAL) && i == 4 && www) return true;
        }
        pending = 0;
        return false;
    };
    std::uint64_t h = FNV_OFFSET;
    bool has_dot = false;
    for (std::size_t i = n; i-- > 0;) {
        const char c = name[i];
        h = _step(h, c);
        if (c == '.') {
            has_dot = true;
            continue;
        }
        // Only suffixes that start a label and hold two labels or more can be stored domains.
        if (!has_dot || (i > 0 && name[i - 1] != '.')) continue;
        const std::uint64_t mixed = _mix(h);
        _prefetch(&slots_[mixed & mask]);
        probes[pending++] = {i, mixed};
        if (pending == MAX_PROBES && settle()) return true;
    }
    return settle();
}

void CompiledBlocklist::_add_regex(std::string_view expression) {
    std::string error;
    auto regex = Regex::compile(expression, error);
    if (!regex) return; // validated already; kept for safety against an engine that changed its mind
    const auto index = std::uint32_t(regexes_.size());
    const std::string prefix = _literal_prefix(expression);
    if (!prefix.empty()) {
        std::uint32_t node = 0;
        for (char c : prefix) {
            auto& children = prefix_trie_[node].children;
            auto it = std::find_if(children.begin(), children.end(), [c](const auto& ch) { return ch.first == c; });
            if (it != children.end()) {
                node = it->second;
            } else {
                auto next = std::uint32_t(prefix_trie_.size());
                children.emplace_back(c, next);
                prefix_trie_.emplace_back();
                node = next;
            }
        }
        prefix_trie_[node].regexes.push_back(index);
    } else if (auto first = regex->first_bytes()) {
        for (unsigned b = 0; b < 256; ++b)
            if ((*first)[b / 8] & (1u << (b % 8))) by_first_byte_[b].push_back(index);
    } else {
        unfiltered_.push_back(index);
    }
    regexes_.push_back(std::move(*regex));
}

bool CompiledBlocklist::_regex_matches(std::string_view name) const {
    if (regexes_.empty()) return false;
    // The prefilter reasons about ASCII only; other names are rare and get every expression.
    if (!_is_ascii(name)) {
        for (const auto& r : regexes_)
            if (r.matches_at_start(name)) return true;
        return false;
    }
    for (std::uint32_t i : unfiltered_)
        if (regexes_[i].matches_at_start(name)) return true;
    if (!name.empty())
        for (std::uint32_t i : by_first_byte_[static_cast<unsigned char>(name[0])])
            if (regexes_[i].matches_at_start(name)) return true;
    std::uint32_t node = 0;
    for (std::size_t pos = 0;; ++pos) {
        for (std::uint32_t i : prefix_trie_[node].regexes)
            if (regexes_[i].matches_at_start(name)) return true;
        if (pos == name.size()) return false;
        const auto& children = prefix_trie_[node].children;
        auto it =
            std::find_if(children.begin(), children.end(), [c = name[pos]](const auto& ch) { return ch.first == c; });
        if (it == children.end()) return false;
        node = it->second;
    }
}

bool CompiledBlocklist::matches(std::string_view name) const {
    if (_has_upper(name)) {
        const std::string lowered = ascii_lower(name);
        return _domain_matches(lowered) || _regex_matches(lowered);
    }
    return _domain_matches(name) || _regex_matches(name);
}

} // namespace brisvane
