/*
 * Reads the question of a DNS message and turns a query into an NXDOMAIN reply. parse_qname walks
 * the labels after the fixed header into a dotted, lower-cased name, then reads the type.
 * build_nxdomain_into copies the query and rewrites only its header, so the question is echoed
 * back unchanged.
 */
#include "enforcement/dns/dns_message.h"

#include <algorithm>

namespace brisvane {

DnsQuestion parse_qname(std::string_view message) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    DnsQuestion q;
    std::size_t pos = DNS_HEADER_SIZE;
    bool first = true;
    while (true) {
        if (pos >= message.size()) throw DnsParseError("truncated qname");
        const std::uint8_t length = std::uint8_t(message[pos++]);
        if (length == 0) break;
        // Either of the top two bits set marks a pointer or a reserved label kind, which a
        // question must not use.
        if (length & 0xC0) throw DnsParseError("compression in question");
        if (!first) q.name += '.';
        first = false;
        // A label that runs past the end is read only up to the message's end; the next pass then
        // throws at the length check.
        const std::size_t end = std::min(message.size(), pos + length);
        for (; pos < end; ++pos) {
            const auto c = std::uint8_t(message[pos]);
            if (c >= 0x80)
                q.name += REPLACEMENT;
            else
                q.name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
        }
    }
    if (message.size() - pos < 4) throw DnsParseError("truncated question tail");
    q.type = read_u16(message, pos);
    return q;
}

void build_nxdomain_into(std::string_view query, std::string& out) {
    out.assign(query.data(), query.size());
    if (query.size() < DNS_HEADER_SIZE) return;
    std::uint16_t flags = read_u16(query, 2);
    // Example: request flags 0x0100 (RD only) become 0x8183, with QR and RA set and RCODE cleared
    // and then set to 3.
    flags = std::uint16_t((flags | DNS_FLAG_QR | DNS_FLAG_RA) & ~DNS_RCODE_MASK) | DNS_RCODE_NXDOMAIN;
    out[2] = char(flags >> 8);
    out[3] = char(flags & 0xFF);
    // Bytes 6 to 11 hold the answer, authority and additional counts. QDCOUNT is kept, so the
    // copied question is still announced.
    for (std::size_t i = 6; i < DNS_HEADER_SIZE; ++i)
        out[i] = 0;
}

std::string build_nxdomain(std::string_view query) {
    std::string out;
    build_nxdomain_into(query, out);
    return out;
}

} // namespace brisvane
