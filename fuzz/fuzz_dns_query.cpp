// One client datagram through the proxy's query path: question parsing, the NXDOMAIN reply, blocklist matching,
// counting, and the cache (a forwarded query's answer stored and served back under another ID).
#include "enforcement/dns/dns_message.h"
#include "enforcement/dns/dns_proxy.h"

#include <cstdint>
#include <string>

using namespace brisvane;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

DnsProxy& proxy() {
    static DnsProxy p({"blocked.test", "*.ads.test", "re:track[0-9]*\\.", "re:^x(y|z)+$", "re:.*\\.evil$", "re:("},
                      {"127.0.0.1"}, true);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string query(reinterpret_cast<const char*>(data), size);

    const std::string nx = build_nxdomain(query);
    check(nx.size() == query.size());
    if (size >= DNS_HEADER_SIZE) {
        check(nx.compare(DNS_HEADER_SIZE, std::string::npos, query, DNS_HEADER_SIZE) == 0);
        check((read_u16(nx, 2) & 0x808F) == 0x8083);
    } else {
        check(nx == query);
    }

    bool parsed = true;
    try {
        parse_qname(query);
    } catch (const DnsParseError&) {
        parsed = false;
    }

    auto local = proxy().answer_locally(query);
    if (!parsed) check(local && *local == nx);
    if (parsed && !local) {
        // As if an upstream had answered with these bytes: the next query for the name is a cache hit.
        proxy().remember(query, query + "answer");
        std::string again = query;
        again[0] = char(~again[0]);
        auto hit = proxy().answer_locally(again);
        check(hit.has_value());
        check(hit->size() == query.size() + 6 && (*hit)[0] == again[0] && (*hit)[1] == again[1]);
    }
    if (proxy().cache_size() > DnsProxy::CACHE_MAX) __builtin_trap();
    static int calls = 0;
    if (++calls % 1024 == 0) proxy().drain_stats();
    return 0;
}
