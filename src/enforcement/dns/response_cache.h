#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brisvane {

// Upstream answers by (query name, query type), kept for a fixed time whatever their own TTLs say. Thinned by
// half at once when full, the earliest-inserted first, so a burst of new names costs one sweep instead of one
// eviction per insertion. Not locked: its owner holds the lock.
class ResponseCache {
public:
    static constexpr std::size_t CACHE_MAX = 512;
    static constexpr std::chrono::seconds CACHE_TTL_S{60};

    // The stored answer, or nullopt; an expired entry is removed on the way.
    std::optional<std::string_view> get(std::string_view name, std::uint16_t type);
    void put(std::string_view name, std::uint16_t type, std::string response);
    void clear();
    std::size_t size() const { return entries_.size(); }

private:
    struct Key {
        std::string name;
        std::uint16_t type;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<std::string_view>()(k.name) * 31 + k.type;
        }
    };
    struct Entry {
        std::string response;
        std::chrono::steady_clock::time_point expiry;
        std::uint64_t order;
    };
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::map<std::uint64_t, Key> insertion_order_;
    std::uint64_t next_order_ = 0;
    Key probe_; // reused for lookups, so a hit allocates nothing
};

} // namespace brisvane
