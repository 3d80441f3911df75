/*
 * Tests configuration reading. convert_time accepts loose "H:M" text, and validate_time accepts
 * only the strict two-digit form. load_config reads config.json from a per-test temporary base
 * directory, converts both profiles' block times, and raises ConfigError for any failure.
 */
#include "shared/config.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using namespace brisvane;
using brisvane::testing::TempDir;
using brisvane::testing::write_text;

// Spaces, one sign and single digits are tolerated, but exactly one colon, hours 0–23 and minutes
// 0–59 are required. "-0:00" is zero and passes, while "-1:00" fails the range.
TEST(ConvertTime, LenientConversion) {
    struct Case {
        const char* text;
        bool ok;
        int hour, minute;
    } cases[] = {
        {"07:05", true, 7, 5},   {"7:5", true, 7, 5},    {" 7 : 05 ", true, 7, 5}, {"+7:05", true, 7, 5},
        {"-0:00", true, 0, 0},   {"23:59", true, 23, 59}, {"00:00", true, 0, 0},   {"24:00", false, 0, 0},
        {"23:60", false, 0, 0},  {"-1:00", false, 0, 0},  {"7", false, 0, 0},      {"7:00:00", false, 0, 0},
        {"", false, 0, 0},       {":", false, 0, 0},      {"a:00", false, 0, 0},   {"7:", false, 0, 0},
        {"1 2:00", false, 0, 0}, {"+-1:00", false, 0, 0},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            TimeOfDay t = convert_time(c.text);
            EXPECT_EQ(t.hour, c.hour) << c.text;
            EXPECT_EQ(t.minute, c.minute) << c.text;
        } else {
            EXPECT_THROW(convert_time(c.text), ConfigError) << c.text;
        }
    }
}

// Only two ASCII digits, a colon and two ASCII digits pass, so Arabic-Indic digits are refused.
TEST(ValidateTime, StrictForm) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"00:00", true}, {"23:59", true}, {"07:00", true}, {"7:00", false},  {"24:00", false},
                 {"23:60", false}, {"07:00 ", false}, {" 07:00", false}, {"0700", false}, {"07-00", false},
                 {"+7:00", false}, {"", false},      {"٠٧:٠٠", false}};
    for (const auto& c : cases) EXPECT_EQ(validate_time(c.text), c.ok) << c.text;
}

class LoadConfig : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so it is built once the directory exists and destroyed before it.
    ScopedBaseDir base{dir.path()};
};

// Only the block times become TimeOfDay, and other values stay raw JSON. profile_for maps day 4 to
// weekday and days 5 and 6 to weekend.
TEST_F(LoadConfig, ConvertsBothProfilesAndKeepsTheRest) {
    write_text(dir / "config.json", R"({"weekday": {"DAILY_LIMIT_HOURS": 9, "POMODORO_START": 55,
        "BLOCK_START": "7:05", "BLOCK_END": "07:00"},
        "weekend": {"DAILY_LIMIT_HOURS": "x", "POMODORO_START": 45, "BLOCK_START": "20:00", "BLOCK_END": "20:00"},
        "DNS_BLOCKLIST": ["a.com"], "mode": "fullscreen"})");
    Config c = load_config();
    EXPECT_EQ(c.weekday.block_start, (TimeOfDay{7, 5}));
    EXPECT_EQ(c.weekday.block_end, (TimeOfDay{7, 0}));
    EXPECT_EQ(c.weekday.daily_limit_hours, 9);
    EXPECT_EQ(c.weekend.daily_limit_hours, "x"); // kept as stored; the loop decides what a bad value means
    EXPECT_EQ(c.raw["DNS_BLOCKLIST"][0], "a.com");
    EXPECT_EQ(&c.profile_for(4), &c.weekday);
    EXPECT_EQ(&c.profile_for(5), &c.weekend);
    EXPECT_EQ(&c.profile_for(6), &c.weekend);
}

// The texts lack a profile, use hour 24, lack BLOCK_END, are a top-level array, or are truncated.
// A missing file must also raise, keeping the system error text.
TEST_F(LoadConfig, EveryFailureReachesTheCaller) {
    const char* bad[] = {
        R"({"weekday": {"BLOCK_START": "20:00", "BLOCK_END": "07:00"}})",
        R"({"weekday": {"BLOCK_START": "20:00", "BLOCK_END": "24:00"},
            "weekend": {"BLOCK_START": "20:00", "BLOCK_END": "07:00"}})",
        R"({"weekday": {"BLOCK_START": "20:00"}, "weekend": {"BLOCK_START": "20:00", "BLOCK_END": "07:00"}})",
        R"([1, 2])",
        R"({"weekday": )",
    };
    for (const char* text : bad) {
        write_text(dir / "config.json", text);
        EXPECT_THROW(load_config(), ConfigError) << text;
    }
    std::filesystem::remove(dir / "config.json");
    try {
        load_config();
        FAIL() << "missing file loaded";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}
