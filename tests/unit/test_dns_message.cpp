#include "enforcement/dns/dns_message.h"

#include <gtest/gtest.h>

using namespace brisvane;
using namespace std::string_literals;

namespace {

const std::string HEADER = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"s; // ID 0x1234, RD, one question

std::string question(const std::string& encoded_name, std::uint16_t type = 1) {
    return HEADER + encoded_name + char(type >> 8) + char(type & 0xFF) + "\x00\x01"s;
}

} // namespace

TEST(DnsMessage, ParseReadsNameAndTypeOrNamesTheFault) {
    struct Case {
        std::string message;
        std::string name;
        std::uint16_t type;
        std::string error;
    } cases[] = {
        {question("\x03WwW\x04Name\x04TeSt\x00"s, 28), "www.name.test", 28, ""},
        {question("\x00"s, 2), "", 2, ""}, // the root
        {question("\x02\xC3\xBC\x01x\x00"s), "\xEF\xBF\xBD\xEF\xBF\xBD.x", 1, ""},
        {question("\x03"
                  "a.b\x00"s),
         "a.b", 1, ""}, // a dot inside a label is just a byte
        {HEADER + "\x01"s + "a\x00\x00\x01"s, "", 0, "truncated question tail"},
        {HEADER, "", 0, "truncated qname"},
        {HEADER + "\x05"
                  "ab"s,
         "", 0, "truncated qname"},
        {question("\x01"
                  "a\xC0\x0C"s),
         "", 0, "compression in question"},
        {question("\x41"
                  "a\x00"s),
         "", 0, "compression in question"},
        {"\x00\x01\x02\x03\x04"s, "", 0, "truncated qname"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            DnsQuestion q = parse_qname(c.message);
            EXPECT_EQ(q.name, c.name);
            EXPECT_EQ(q.type, c.type);
        } else {
            try {
                parse_qname(c.message);
                ADD_FAILURE() << "no error for " << c.error;
            } catch (const DnsParseError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(DnsMessage, NxdomainKeepsQueryBytesAndZeroesAnswerCounts) {
    // Opcode 2, AA, TC, RD, Z/AD/CD bits and an old RCODE; counts 1/2/3/1; an EDNS record after the question.
    const std::string edns = "\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00"s;
    const std::string query = "\xAB\xCD\x17\x75\x00\x01\x00\x02\x00\x03\x00\x01"s +
                              "\x01"
                              "a\x04test\x00\x00\x01\x00\x01"s +
                              edns;
    const std::string reply = build_nxdomain(query);
    ASSERT_EQ(reply.size(), query.size());
    EXPECT_EQ(reply.substr(0, 2), "\xAB\xCD"s);
    // QR and RA set, RCODE 3, everything else as asked: 0x9775 | ... -> 0x97F3
    EXPECT_EQ(reply.substr(2, 2), "\x97\xF3"s);
    EXPECT_EQ(reply.substr(4, 8), "\x00\x01\x00\x00\x00\x00\x00\x00"s);
    EXPECT_EQ(reply.substr(12), query.substr(12));
    // Shorter than a header: returned as it came.
    EXPECT_EQ(build_nxdomain("\x01\x02\x03\x04\x05"s), "\x01\x02\x03\x04\x05"s);
    EXPECT_EQ(build_nxdomain(""), "");
}
