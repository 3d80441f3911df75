/*
 * Checks PBKDF2-HMAC-SHA256 password hashing against known vectors and against a separate Python
 * process, along with the hex helpers and the stored record. hash_password builds an object with
 * salt, hash and iterations in that order: a 16-byte salt and 32-byte hash as lowercase hex, with
 * 200000 iterations. verify_password takes the count from the record and assumes 200000 when it is
 * missing. verify_password_field returns false rather than throwing for a password that is not
 * text or any malformed record. Passwords match only by their exact UTF-8 bytes.
 */
#include "enforcement/control/password.h"
#include "shared/command_runner.h"
#include "shared/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

using namespace brisvane;

namespace {

// An independent derivation: Debian's Python and its hashlib, run as a separate process.
std::string python_pbkdf2(const std::string& password, const std::string& salt_hex, int iterations) {
    // The password goes in on stdin, so spaces, tabs and non-ASCII bytes reach Python unchanged.
    // The 60-second limit leaves room for 200000 iterations.
    RunOptions options{.output = Output::Capture, .timeout = std::chrono::seconds(60), .input = password};
    auto r = system_runner().run({"/usr/bin/python3", "-c",
                                  "import sys, hashlib; pw = sys.stdin.buffer.read(); "
                                  "print(hashlib.pbkdf2_hmac('sha256', pw, bytes.fromhex(sys.argv[1]), "
                                  "int(sys.argv[2])).hex())",
                                  salt_hex, std::to_string(iterations)},
                                 options);
    // A failed run is reported but still returns. It yields an empty string, which the callers'
    // size checks catch.
    EXPECT_TRUE(r.ok()) << r.error << r.error_output;
    return r.output.substr(0, r.output.find('\n'));
}

// Leaving iterations as nullopt omits the member. Taking JSON lets tests store a count as a
// string, null or a huge number.
ordered_json record(const std::string& salt, const std::string& hash, std::optional<ordered_json> iterations) {
    ordered_json r = {{"salt", salt}, {"hash", hash}};
    if (iterations) r["iterations"] = *iterations;
    return r;
}

// Sixteen bytes, written as 32 hex digits.
const std::string SALT = "000102030405060708090a0b0c0d0e0f";

} // namespace

TEST(Crypto, PublishedVectors) {
    // RFC 7914 section 11 (PBKDF2-HMAC-SHA256) and RFC 4231 test case 2 (HMAC-SHA256).
    auto salt = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    EXPECT_EQ(to_hex(pbkdf2_sha256("passwd", salt("salt"), 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    EXPECT_EQ(to_hex(pbkdf2_sha256("Password", salt("NaCl"), 80000, 64)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    EXPECT_EQ(to_hex(hmac_sha256(salt("Jefe"), "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HexRoundTripAndRejects) {
    // Upper and lower case hex are both read, but to_hex always writes lower case.
    EXPECT_EQ(from_hex("00ffAb"), (Bytes{0x00, 0xff, 0xab}));
    EXPECT_EQ(to_hex({0x00, 0xff, 0xab}), "00ffab");
    // Odd length, non-hex characters and surrounding spaces are all rejected.
    for (const char* bad : {"0", "zz", "0g", " 00", "00 "})
        EXPECT_FALSE(from_hex(bad)) << bad;
    // Empty input is a valid, empty result rather than a failure.
    EXPECT_EQ(from_hex(""), Bytes{});
}

TEST(Password, AgreesWithIndependentDerivationForAsciiAndNonAscii) {
    // The last password checks that leading and trailing whitespace are kept.
    for (std::string pw : {"correct horse", "pässwörd ✓ 😀", " spaced \t"}) {
        const std::string expected = python_pbkdf2(pw, SALT, 1000);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(to_hex(pbkdf2_sha256(pw, *from_hex(SALT), 1000)), expected) << pw;
        EXPECT_TRUE(verify_password(pw, record(SALT, expected, 1000))) << pw;
    }
}

TEST(Password, NewRecordsHaveTheStoredShapeAndFreshSalts) {
    auto a = hash_password("secret");
    auto b = hash_password("secret");
    const std::regex hex32("[0-9a-f]{32}"), hex64("[0-9a-f]{64}");
    // Both records are checked the same way, including against the outside derivation.
    for (const auto& r : {a, b}) {
        ASSERT_EQ(r.size(), 3u);
        // The salt is the first member of the record.
        EXPECT_EQ(r.begin().key(), "salt");
        EXPECT_TRUE(std::regex_match(r["salt"].get<std::string>(), hex32));
        EXPECT_TRUE(std::regex_match(r["hash"].get<std::string>(), hex64));
        EXPECT_EQ(r["iterations"], 200000);
        EXPECT_TRUE(verify_password("secret", r));
        // The record reproduces outside this program from the salt and count alone.
        EXPECT_EQ(python_pbkdf2("secret", r["salt"], 200000), r["hash"]);
    }
    // Equal passwords get different salts and therefore different hashes.
    EXPECT_NE(a["salt"], b["salt"]);
    EXPECT_NE(a["hash"], b["hash"]);
}

TEST(Password, IterationCountComesFromTheRecord) {
    const std::string h1000 = python_pbkdf2("pw", SALT, 1000);
    const std::string h200k = python_pbkdf2("pw", SALT, 200000);
    EXPECT_TRUE(verify_password("pw", record(SALT, h1000, 1000)));
    // A count stored as a decimal string is also accepted.
    EXPECT_TRUE(verify_password("pw", record(SALT, h1000, "1000")));
    // Without a count, 200000 is used, so a hash made with 1000 no longer matches.
    EXPECT_FALSE(verify_password("pw", record(SALT, h1000, std::nullopt)));
    EXPECT_TRUE(verify_password("pw", record(SALT, h200k, std::nullopt)));
    // The record's count overrides the default even when the default would match.
    EXPECT_FALSE(verify_password("pw", record(SALT, h200k, 1000)));
}

TEST(Password, MismatchesAndMalformedRecordsAreFalseNeverThrown) {
    const std::string h = python_pbkdf2("pw", SALT, 1000);
    std::string upper = h;
    // Produces the same hash in upper case. That record must fail, so the stored hash is compared
    // as lowercase text.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        ordered_json password;
        ordered_json rec;
    } cases[] = {
        {"wrong password", "pw2", record(SALT, h, 1000)},
        {"empty password", "", record(SALT, h, 1000)},
        {"password not text", 12, record(SALT, h, 1000)},
        {"uppercase stored hash", "pw", record(SALT, upper, 1000)},
        {"missing hash", "pw", ordered_json{{"salt", SALT}, {"iterations", 1000}}},
        {"missing salt", "pw", ordered_json{{"hash", h}, {"iterations", 1000}}},
        {"salt not hex", "pw", record("zz" + SALT.substr(2), h, 1000)},
        {"salt odd length", "pw", record(SALT.substr(1), h, 1000)},
        {"hash not text", "pw", ordered_json{{"salt", SALT}, {"hash", 5}, {"iterations", 1000}}},
        {"iterations not a number", "pw", record(SALT, h, "many")},
        {"iterations zero", "pw", record(SALT, h, 0)},
        {"iterations negative", "pw", record(SALT, h, -1000)},
        {"iterations too large", "pw", record(SALT, h, 1LL << 40)},
        {"iterations null", "pw", record(SALT, h, nullptr)},
        {"record not an object", "pw", ordered_json::array({SALT, h})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(verify_password_field(c.password, c.rec)) << c.name;
    // The same record with the right password passes, so each failure above comes from its defect
    // alone.
    EXPECT_TRUE(verify_password_field("pw", record(SALT, h, 1000)));
}

// The precomposed form, the decomposed form and Latin-1 look alike but differ in bytes, and only
// the exact bytes that were hashed match.
TEST(Password, NonAsciiMatchesOnlyItsOwnUtf8Bytes) {
    const std::string nfc = "caf\xC3\xA9";  // é as one code point
    const std::string nfd = "cafe\xCC\x81"; // e followed by a combining accent
    const std::string latin1 = "caf\xE9";
    const std::string h = python_pbkdf2(nfc, SALT, 1000);
    EXPECT_TRUE(verify_password(nfc, record(SALT, h, 1000)));
    EXPECT_FALSE(verify_password(nfd, record(SALT, h, 1000)));
    EXPECT_FALSE(verify_password(latin1, record(SALT, h, 1000)));
}
