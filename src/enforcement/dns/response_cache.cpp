/*
 * Implements the fixed-lifetime answer cache over two maps kept in step: entries_ holds each
 * answer with its expiry and order number, and insertion_order_ maps that number back to its key,
 * so the earliest entries can be found and erased together.
 */
#include "enforcement/dns/response_cache.h"

#include "shared/clock.h"

namespace brisvane {

std::optional<std::string_view> ResponseCache::get(std::string_view name, std::uint16_t type) {
    probe_.name.assign(name);
    probe_.type = type;
    auto it = entries_.find(probe_);
    if (it == entries_.end()) return std::nullopt;
    if (clock().monotonic() >= it->second.expiry) {
        insertion_order_.erase(it->second.order);
        entries_.erase(it);
        return std::nullopt;
    }
    return std::string_view(it->second.response);
}

void ResponseCache::put(std::string_view name, std::uint16_t type, std::string response) {
    // Runs before the lookup, so even replacing a stored key at 512 entries first drops the 256
    // earliest, possibly that key itself, which is then reinserted at the back.
    if (entries_.size() >= CACHE_MAX) {
        for (std::size_t i = 0; i < CACHE_MAX / 2 && !insertion_order_.empty(); ++i) {
            auto oldest = insertion_order_.begin();
            entries_.erase(oldest->second);
            insertion_order_.erase(oldest);
        }
    }
    const auto expiry = clock().monotonic() + CACHE_TTL_S;
    Key key{std::string(name), type};
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        // A replaced answer keeps its place in the insertion order.
        it->second.response = std::move(response);
        it->second.expiry = expiry;
        return;
    }
    const std::uint64_t order = next_order_++;
    insertion_order_.emplace(order, key);
    entries_.emplace(std::move(key), Entry{std::move(response), expiry, order});
}

void ResponseCache::clear() {
    entries_.clear();
    insertion_order_.clear();
}

} // namespace brisvane
