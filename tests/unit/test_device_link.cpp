/*
 * Tests command signing for the cloud device link. _canonical joins the device id, action, nonce,
 * expiry and a key-sorted compact payload into five lines, and verify_mac checks a lowercase hex
 * HMAC of that text under the key in the password record. signing_parameters exposes salt and
 * iterations, while blocked_minutes and within_caps bound remotely set policies. The VerifyMac
 * fixture writes a record whose "hash" is KEY_HEX and points HOME at a temporary directory.
 */
#include "enforcement/cloud/device_link.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace brisvane;
using namespace brisvane::testing;

namespace {

// Keys are out of order at both levels, and the canonical test expects them sorted.
const ordered_json EXAMPLE_PAYLOAD = ordered_json::parse(R"({"b": 1, "a": [{"d": 2, "c": "x"}]})");

// HMAC-SHA256 of the example's canonical form under the key 00 01 02 ... 1f, computed with Python's hmac.
const std::string EXAMPLE_MAC = "4768ae6648771f75f6ec39c5fe7e430b44c8c65268685cfbd340b967dc8d5bc6";
const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The id 41 is not what is signed: the first canonical line is the device id passed to verify_mac,
// 7 here.
ordered_json example_command() {
    return {{"id", 41},
            {"action", "set_policy"},
            {"nonce", "xyz"},
            {"expires_at", 1700000000},
            {"payload", EXAMPLE_PAYLOAD},
            {"mac", EXAMPLE_MAC}};
}

} // namespace

TEST(Canonical, TheExampleIsExactlyFiveLines) {
    EXPECT_EQ(_canonical(7, "set_policy", "xyz", 1700000000, EXAMPLE_PAYLOAD),
              "7\nset_policy\nxyz\n1700000000\n{\"a\":[{\"c\":\"x\",\"d\":2}],\"b\":1}");
}

// A null payload canonicalises as an empty object. Negatives and empty strings pass through,
// arrays keep their order, and the non-ASCII key sorts after "e" unescaped.
TEST(Canonical, PayloadRules) {
    EXPECT_EQ(_canonical(1, "a", "n", 5, ordered_json()), "1\na\nn\n5\n{}");
    EXPECT_EQ(_canonical(1, "a", "n", 5, ordered_json::object()), "1\na\nn\n5\n{}");
    EXPECT_EQ(_canonical(-1, "", "", -5, ordered_json::parse(R"({"é": "ü/x", "e": [3, 1]})")),
              "-1\n\n\n-5\n{\"e\":[3,1],\"é\":\"ü/x\"}");
}

class VerifyMac : public ::testing::Test {
protected:
    TempDir dir;
    fs::path secret = dir / "auth.json";
    // An unset HOME is restored as an empty value.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    void SetUp() override {
        setenv("HOME", dir.path().c_str(), 1); // damaged records are logged
        write_text(secret, R"({"salt": "00", "hash": ")" + KEY_HEX + R"(", "iterations": 1000})");
    }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
};

TEST_F(VerifyMac, AcceptsOnlyTheCommandAsSignedForThisDevice) {
    EXPECT_TRUE(verify_mac(7, example_command(), secret));
    // Numeric text for the device id verifies the same as the number.
    EXPECT_TRUE(verify_mac("7", example_command(), secret));

    auto for_other = example_command();
    for_other["device_id"] = 8; // what the command claims is never used
    EXPECT_TRUE(verify_mac(7, for_other, secret));
    EXPECT_FALSE(verify_mac(8, for_other, secret));

    // Each row alters one field of an otherwise valid command, so every signed field and the exact
    // lowercase MAC are covered.
    struct Case {
        const char* name;
        const char* key;
        ordered_json value;
    } tampered[] = {
        {"uppercase mac", "mac", "4768AE6648771F75F6EC39C5FE7E430B44C8C65268685CFBD340B967DC8D5BC6"},
        {"mac missing", "mac", nullptr},
        {"mac not text", "mac", 1},
        {"other nonce", "nonce", "xyz2"},
        {"other action", "action", "unlock"},
        {"later expiry", "expires_at", 1700000001},
        {"payload changed", "payload", ordered_json::parse(R"({"b": 2, "a": [{"d": 2, "c": "x"}]})")},
        {"payload dropped", "payload", nullptr},
    };
    for (const auto& c : tampered) {
        auto cmd = example_command();
        // Null removes only "mac". "payload dropped" stores null, which canonicalises as {} and no
        // longer matches the signed payload.
        if (c.value.is_null() && std::string(c.key) == "mac")
            cmd.erase(c.key);
        else
            cmd[c.key] = c.value;
        EXPECT_FALSE(verify_mac(7, cmd, secret)) << c.name;
    }
}

// Any record that yields no key, or no record at all, makes verification fail without throwing.
TEST_F(VerifyMac, NoUsableKeyMeansNoSignedCommand) {
    for (const char* content : {"", R"({"salt": "00", "hash": "zz"})", R"({"salt": "00", "hash": ""})",
                                R"({"salt": "00", "hash": "0001"})", R"({"salt": "00"})", "[]"}) {
        write_text(secret, content);
        EXPECT_FALSE(verify_mac(7, example_command(), secret)) << content;
    }
    fs::remove(secret);
    EXPECT_FALSE(verify_mac(7, example_command(), secret));
}

// Unlike a bad key, an unreadable expiry or device id raises runtime_error.
TEST_F(VerifyMac, UnreadableIntegersRaise) {
    auto cmd = example_command();
    cmd["expires_at"] = "soon";
    EXPECT_THROW(verify_mac(7, cmd, secret), std::runtime_error);
    cmd.erase("expires_at");
    EXPECT_THROW(verify_mac(7, cmd, secret), std::runtime_error);
    EXPECT_THROW(verify_mac("seven", example_command(), secret), std::runtime_error);
    EXPECT_THROW(verify_mac(nullptr, example_command(), secret), std::runtime_error);
}

// No record, or an empty object, gives an empty result. Otherwise a missing salt becomes "" and
// missing iterations default to 200000.
TEST(SigningParameters, FromThePasswordRecord) {
    TempDir dir;
    fs::path secret = dir / "auth.json";
    EXPECT_EQ(signing_parameters(secret), ordered_json::object());
    write_text(secret, R"({"salt": "abcd", "hash": "00"})");
    EXPECT_EQ(dump_json(signing_parameters(secret), JsonStyle::OneLine),
              R"({"control_salt": "abcd", "control_iterations": 200000})");
    write_text(secret, R"({"hash": "00", "iterations": 1000})");
    EXPECT_EQ(dump_json(signing_parameters(secret), JsonStyle::OneLine),
              R"({"control_salt": "", "control_iterations": 1000})");
    write_text(secret, "{}");
    EXPECT_EQ(signing_parameters(secret), ordered_json::object());
}

// The window wraps past midnight (22:00 to 07:00 is 540) and equal times count as 1440. It needs
// ASCII digits on both sides of one colon, and anything else, including non-strings, gives
// nullopt.
TEST(BlockWindow, MinuteOfDayAndWindowLength) {
    struct Case {
        ordered_json start, end;
        std::optional<int> minutes;
    } cases[] = {
        {"22:00", "07:00", 540},
        {"09:00", "17:00", 480},
        {"22:00", "22:00", 1440},
        {"00:00", "23:00", 1380},
        {"7:5", "07:06", 1},
        {"007:00", "08:00", 60},
        {"23:59", "00:00", 1},
        {"24:00", "07:00", std::nullopt},
        {"7", "08:00", std::nullopt},
        {"07:60", "08:00", std::nullopt},
        {"07:00:00", "08:00", std::nullopt},
        {"-1:00", "08:00", std::nullopt},
        {"+7:00", "08:00", std::nullopt},
        {" 7:00", "08:00", std::nullopt},
        {"7:", "08:00", std::nullopt},
        {":30", "08:00", std::nullopt},
        {"٧:00", "08:00", std::nullopt},
        {700, "08:00", std::nullopt},
        {nullptr, "08:00", std::nullopt},
        {"07:00", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(blocked_minutes(c.start, c.end), c.minutes) << c.start.dump() << " " << c.end.dump();
}

// Only weekday varies, with weekend held valid. Hours must be a positive integer, pomodoro may be
// absent, null or 0–59, and the window must parse and last at most 1380 minutes.
TEST(RemoteCaps, BothProfilesMustKeepTheBounds) {
    auto policy = [](ordered_json weekday_change) {
        ordered_json p = ordered_json::parse(R"({
            "weekday": {"DAILY_LIMIT_HOURS": 8, "POMODORO_START": 50, "BLOCK_START": "22:00", "BLOCK_END": "07:00"},
            "weekend": {"DAILY_LIMIT_HOURS": 1, "BLOCK_START": "00:00", "BLOCK_END": "23:00"},
            "DNS_BLOCKLIST": ["anything"]
        })");
        for (auto& [k, v] : weekday_change.items()) {
            // "<drop>" removes the key, to test absence.
            if (v.is_string() && v == "<drop>")
                p["weekday"].erase(k);
            else
                p["weekday"][k] = v;
        }
        return p;
    };
    struct Case {
        const char* name;
        ordered_json change;
        bool ok;
    } cases[] = {
        {"as given", ordered_json::object(), true},
        {"no upper bound on hours", {{"DAILY_LIMIT_HOURS", 500}}, true},
        {"pomodoro null", {{"POMODORO_START", nullptr}}, true},
        {"pomodoro absent", {{"POMODORO_START", "<drop>"}}, true},
        {"pomodoro 0", {{"POMODORO_START", 0}}, true},
        {"pomodoro 59", {{"POMODORO_START", 59}}, true},
        {"limit 0", {{"DAILY_LIMIT_HOURS", 0}}, false},
        {"limit 1.5", {{"DAILY_LIMIT_HOURS", 1.5}}, false},
        {"limit 2.0", {{"DAILY_LIMIT_HOURS", 2.0}}, false},
        {"limit text", {{"DAILY_LIMIT_HOURS", "8"}}, false},
        {"limit true", {{"DAILY_LIMIT_HOURS", true}}, false},
        {"limit missing", {{"DAILY_LIMIT_HOURS", "<drop>"}}, false},
        {"pomodoro 60", {{"POMODORO_START", 60}}, false},
        {"pomodoro -1", {{"POMODORO_START", -1}}, false},
        {"pomodoro text", {{"POMODORO_START", "5"}}, false},
        {"window 1381 minutes", {{"BLOCK_START", "00:00"}, {"BLOCK_END", "23:01"}}, false},
        {"window whole day", {{"BLOCK_START", "08:00"}, {"BLOCK_END", "08:00"}}, false},
        {"window end missing", {{"BLOCK_END", "<drop>"}}, false},
        {"window start malformed", {{"BLOCK_START", "25:00"}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(within_caps(policy(c.change)), c.ok) << c.name;

    auto no_weekend = policy(ordered_json::object());
    no_weekend.erase("weekend");
    EXPECT_FALSE(within_caps(no_weekend));
    no_weekend["weekend"] = "strict";
    EXPECT_FALSE(within_caps(no_weekend));
    EXPECT_FALSE(within_caps(ordered_json::array()));
}

TEST(ReporterToken, FreshSixtyFourHexDigits) {
    auto a = new_reporter_token();
    auto b = new_reporter_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}
