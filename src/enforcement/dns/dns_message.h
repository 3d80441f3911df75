#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisvane {

inline constexpr std::size_t DNS_HEADER_SIZE = 12;
inline constexpr std::uint16_t DNS_FLAG_QR = 0x8000;
inline constexpr std::uint16_t DNS_FLAG_TC = 0x0200;
inline constexpr std::uint16_t DNS_FLAG_RD = 0x0100;
inline constexpr std::uint16_t DNS_FLAG_RA = 0x0080;
inline constexpr std::uint16_t DNS_RCODE_MASK = 0x000F;
inline constexpr std::uint16_t DNS_RCODE_NXDOMAIN = 3;

// A question that cannot be read; what() is "truncated qname", "compression in question" or
// "truncated question tail".
class DnsParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DnsQuestion {
    std::string name; // labels joined with ".", ASCII lower-cased, bytes above 0x7F as U+FFFD; root is ""
    std::uint16_t type = 0;
};

// Reads the question name and type right behind the header. Throws DnsParseError.
DnsQuestion parse_qname(std::string_view message);

// The NXDOMAIN reply for `query`: the header turned into a reply (QR, RA, RCODE 3; the other counts 0) followed
// by every byte of the query after its header. A message shorter than a header comes back unchanged.
std::string build_nxdomain(std::string_view query);
// The same, written into `out` (which is resized), so the serving loop can reuse its buffers.
void build_nxdomain_into(std::string_view query, std::string& out);

inline std::uint16_t read_u16(std::string_view m, std::size_t at) {
    return std::uint16_t((std::uint8_t(m[at]) << 8) | std::uint8_t(m[at + 1]));
}

} // namespace brisvane
