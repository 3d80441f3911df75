#pragma once

#include "enforcement/dns/pcre_regex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane {

// The matchers for the valid patterns of one blocklist. Plain domains and "*." wildcards live in one hash table
// keyed by domain, so the time to decide a name does not grow with the list: the name's label suffixes are looked
// up instead of running one expression per pattern. Only "re:" patterns run as expressions, behind a prefilter on
// their literal prefix or possible first byte. Immutable once built, so any number of threads can share it.
class CompiledBlocklist {
public:
    // Compiles the valid entries of `patterns` (invalid ones leave no trace).
    static std::shared_ptr<const CompiledBlocklist> compile(const std::vector<std::string>& patterns);

    // True when at least one pattern matches `name` (expected in lower case, without a trailing dot).
    bool matches(std::string_view name) const;

    // Number of valid patterns compiled.
    std::size_t size() const { return pattern_count_; }

private:
    struct PrefixNode {
        std::vector<std::pair<char, std::uint32_t>> children;
        std::vector<std::uint32_t> regexes;
    };

    void _add_domain(std::string_view domain, std::uint8_t kind);
    void _add_regex(std::string_view expression);
    std::uint8_t _lookup(std::uint64_t mixed_hash, std::string_view key) const;
    bool _domain_matches(std::string_view name) const;
    bool _regex_matches(std::string_view name) const;

    std::size_t pattern_count_ = 0;
    // Domains as [length][kind bits][characters], addressed by offset from the table.
    std::string arena_;
    // Open addressing, linear probing: upper 32 bits a hash tag, lower 32 bits arena offset + 1 (0 = empty).
    std::vector<std::uint64_t> slots_;
    std::size_t domain_count_ = 0;

    std::vector<Regex> regexes_;
    std::vector<PrefixNode> prefix_trie_{1};
    std::vector<std::uint32_t> by_first_byte_[256];
    std::vector<std::uint32_t> unfiltered_;
};

// The compiled form of a blocklist, as the proxy keeps it.
inline std::shared_ptr<const CompiledBlocklist> compile_blocklist(const std::vector<std::string>& patterns) {
    return CompiledBlocklist::compile(patterns);
}

} // namespace brisvane
