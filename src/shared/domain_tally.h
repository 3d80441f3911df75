#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace brisvane {

// Lookups counted per (registrable domain, blocked flag): what the DNS proxy hands to the statistics store.
using DomainTally = std::map<std::pair<std::string, bool>, std::int64_t>;

} // namespace brisvane
