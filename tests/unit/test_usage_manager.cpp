/*
 * Tests UsageManager with its configuration and usage file under a temporary base directory, a
 * temporary HOME for notify.log, the Linux system name, and a fake clock set to a Friday noon.
 * SetUp makes the fake NTP query answer "yes" and writes a configuration with weekday and weekend
 * profiles. Tests then swap profiles with set_profile, write usage records by hand, move the
 * clock, and check the rule answers, the usage file text, the commands run on the file, and the
 * log. Construction asks about NTP before it picks the day's profile or writes the usage file.
 */
#include "enforcement/usage_manager.h"
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

namespace {

// The NTP query counted by the wait tests. It is the Linux timedatectl question asked through
// ntp_state.
const Argv NTP_QUERY = {"timedatectl", "show", "--property=NTPSynchronized", "--value"};

// The weekday profile allows 9 h, starts the pomodoro break at minute 55, and blocks 20:00 to
// 07:00. The weekend profile allows 10 h, minute 45, and 22:00 to 08:00. Values checked after
// construction trace back to this text.
const char* CONFIG = R"({
    "weekday": {"DAILY_LIMIT_HOURS": 9, "POMODORO_START": 55, "BLOCK_START": "20:00", "BLOCK_END": "07:00"},
    "weekend": {"DAILY_LIMIT_HOURS": 10, "POMODORO_START": 45, "BLOCK_START": "22:00", "BLOCK_END": "08:00"},
    "DNS_BLOCKLIST": []
})";

class UsageManagerTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Active before SetUp runs, so config_path() and usage_file_path() resolve inside this test's
    // directory scope.
    ScopedBaseDir base{dir.path()};
    ScopedSystemName linux_name{"Linux"};
    FakeRunner fake;
    ScopedRunner scoped_runner{fake};
    FakeClock fake_clock{2025, 3, 14, 12, 0, 0}; // a Friday
    ScopedClock scoped_clock{fake_clock};

    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        // One "yes" answer for the query that construction makes. Tests needing other NTP answers
        // nest their own runner.
        fake.answer(NTP_QUERY, 0, "yes\n");
        write_text(config_path(), CONFIG);
    }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }

    std::string log() const { return read_text(home / "notify.log"); }
    // Re-reads the log on each step and resumes one character past each match, so overlapping
    // occurrences are counted. For example, "aa" counts twice in "aaa".
    size_t count_in_log(const std::string& text) const {
        size_t n = 0;
        for (auto at = log().find(text); at != std::string::npos; at = log().find(text, at + 1))
            ++n;
        return n;
    }
    void write_usage(const std::string& text) { write_text(usage_file_path(), text); }
    std::string usage() const { return read_text(usage_file_path()); }
    // The limit and pomodoro values are JSON, so tests can supply strings, booleans, null or
    // fractions. The night block defaults to 20:00 to 07:00.
    static std::shared_ptr<const DayProfile> profile(ordered_json limit, ordered_json pomodoro,
                                                     TimeOfDay start = {20, 0}, TimeOfDay end = {7, 0}) {
        return std::make_shared<const DayProfile>(DayProfile{std::move(limit), std::move(pomodoro), start, end});
    }
};

} // namespace

// Construction makes exactly three commands: the NTP query, then chown root:root and chmod 644 on
// the usage file it just created with zero seconds for the current day.
TEST_F(UsageManagerTest, ConstructionLoadsTodaysProfileAndCreatesTheUsageFile) {
    UsageManager m;
    EXPECT_EQ(m.profile()->daily_limit_hours, 9);
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 0})");
    const std::string p = usage_file_path().string();
    auto argvs = fake.argvs();
    ASSERT_EQ(argvs.size(), 3u);
    EXPECT_EQ(argvs[0], NTP_QUERY);
    EXPECT_EQ(argvs[1], (Argv{"chown", "root:root", p}));
    EXPECT_EQ(argvs[2], (Argv{"chmod", "644", p}));

    // _load_profile picks by the current local day: Saturday gives the weekend 10 h and 22:00
    // profile, and Monday returns to the weekday 9 h profile.
    fake_clock.set_local(2025, 3, 15, 0, 0, 0); // Saturday
    EXPECT_EQ(m._load_profile()->daily_limit_hours, 10);
    EXPECT_EQ(m._load_profile()->block_start, (TimeOfDay{22, 0}));
    fake_clock.set_local(2025, 3, 17, 0, 0, 0); // Monday
    EXPECT_EQ(m._load_profile()->daily_limit_hours, 9);
}

// Without a configuration file, the constructor throws ConfigError rather than building a manager.
TEST_F(UsageManagerTest, MissingConfigurationFailsConstruction) {
    std::filesystem::remove(config_path());
    EXPECT_THROW(UsageManager m, ConfigError);
}

// Both ends of the block are inclusive to the millisecond. With 20:00 to 07:00, the block wraps
// past midnight: 07:00:00.000 is blocked and 07:00:00.001 is not. The non-wrapping 01:00 to 05:00
// behaves the same way at both ends. Equal start and end block every time sampled.
TEST_F(UsageManagerTest, NightBlockBoundsAreInclusiveAndCarrySeconds) {
    UsageManager m;
    struct Case {
        TimeOfDay start, end;
        int h, m, s, ms;
        bool blocked;
    } cases[] = {
        {{20, 0}, {7, 0}, 19, 59, 59, 999, false}, {{20, 0}, {7, 0}, 20, 0, 0, 0, true},
        {{20, 0}, {7, 0}, 23, 59, 59, 0, true},    {{20, 0}, {7, 0}, 0, 0, 0, 0, true},
        {{20, 0}, {7, 0}, 6, 59, 59, 0, true},     {{20, 0}, {7, 0}, 7, 0, 0, 0, true},
        {{20, 0}, {7, 0}, 7, 0, 0, 1, false},      {{20, 0}, {7, 0}, 7, 0, 1, 0, false},
        {{20, 0}, {7, 0}, 12, 0, 0, 0, false},     {{1, 0}, {5, 0}, 0, 59, 59, 999, false},
        {{1, 0}, {5, 0}, 1, 0, 0, 0, true},        {{1, 0}, {5, 0}, 3, 0, 0, 0, true},
        {{1, 0}, {5, 0}, 5, 0, 0, 0, true},        {{1, 0}, {5, 0}, 5, 0, 0, 1, false},
        {{1, 0}, {5, 0}, 23, 0, 0, 0, false},      {{12, 0}, {12, 0}, 0, 0, 0, 0, true},
        {{12, 0}, {12, 0}, 12, 0, 30, 0, true},    {{12, 0}, {12, 0}, 18, 45, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start.hour << ":00-" << c.end.hour << ":00 at " << c.h << ":" << c.m
                                          << ":" << c.s << "." << c.ms);
        m.set_profile(profile(9, 55, c.start, c.end));
        fake_clock.set_local(2025, 3, 14, c.h, c.m, c.s);
        // set_local takes whole seconds, so the millisecond part is added with advance.
        fake_clock.advance(std::chrono::milliseconds(c.ms));
        EXPECT_EQ(m.is_night_block_time(), c.blocked);
    }
}

// The break is on when the current minute is at or past the start. A start of 55 covers minutes 55
// to 59. A start of 0 or -1 covers every minute. A start of 60 or 75 is never reached. A null
// start is never on. A start of 55.5 compares as a fraction, so minute 55 is off and minute 56 is
// on.
TEST_F(UsageManagerTest, PomodoroBreakMinutes) {
    UsageManager m;
    struct Case {
        ordered_json start;
        int minute;
        bool on_break;
    } cases[] = {
        {55, 54, false}, {55, 55, true},  {55, 59, true},       {55, 0, false},    {0, 0, true},     {0, 37, true},
        {60, 59, false}, {75, 59, false}, {nullptr, 59, false}, {55.5, 55, false}, {55.5, 56, true}, {-1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.dump() + " at minute " + std::to_string(c.minute));
        m.set_profile(profile(9, c.start));
        fake_clock.set_local(2025, 3, 14, 15, c.minute, 30);
        EXPECT_EQ(m.is_pomodoro_block_time(), c.on_break);
    }
}

// The limit is reached when used seconds are at least hours × 3600. For 9 h, that is 32400 s, so
// 32399 is under and 32400 is reached. For 1.5 h, it is 5400 s. A limit of 0 is reached at once.
TEST_F(UsageManagerTest, DailyLimit) {
    UsageManager m;
    struct Case {
        ordered_json hours;
        long long used;
        bool reached;
    } cases[] = {
        {9, 32399, false}, {9, 32400, true}, {9, 40000, true}, {0, 0, true}, {1.5, 5399, false}, {1.5, 5400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours.dump() + " h, used " + std::to_string(c.used));
        m.set_profile(profile(c.hours, 55));
        write_usage(R"({"date": "2025-03-14", "seconds": )" + std::to_string(c.used) + "}");
        EXPECT_EQ(m.is_limit_exceeded(), c.reached);
    }
}

// String and boolean limits and a null profile raise ProfileError instead of being converted. The
// private _daily_limit_sec raises it too.
TEST_F(UsageManagerTest, ProfileValuesThatAreNotNumbersFailTheRuleTests) {
    UsageManager m;
    m.set_profile(profile("9", 55));
    EXPECT_THROW(m.is_limit_exceeded(), ProfileError);
    m.set_profile(profile(true, 55));
    EXPECT_THROW(m._daily_limit_sec(), ProfileError);
    m.set_profile(profile(9, "55"));
    EXPECT_THROW(m.is_pomodoro_block_time(), ProfileError);
    m.set_profile(nullptr);
    EXPECT_THROW(m.is_limit_exceeded(), ProfileError);
    EXPECT_THROW(m.is_night_block_time(), ProfileError);
    EXPECT_THROW(m.is_pomodoro_block_time(), ProfileError);
}

// How _load treats each record. A record for today returns its seconds, with 0 when seconds are
// absent. Yesterday's record returns 0 but is left on disk. A record with no date is rewritten
// with today's date, keeping its seconds. An array or a text value returns 0 and logs a reset.
// Half-written JSON marks usage unreadable and writes nothing.
TEST_F(UsageManagerTest, LoadRecoversFromEveryKindOfRecord) {
    UsageManager m;
    struct Case {
        std::string name;
        std::string content;
        long long expected;
        bool readable;
        std::string content_after; // "" = unchanged
        std::string log_fragment;
    } cases[] = {
        {"today", R"({"date": "2025-03-14", "seconds": 3605})", 3605, true, "", ""},
        {"today without seconds", R"({"date": "2025-03-14"})", 0, true, "", ""},
        {"yesterday", R"({"date": "2025-03-13", "seconds": 7200})", 0, true, "", ""},
        {"no date", R"({"seconds": 120})", 120, true, R"({"date": "2025-03-14", "seconds": 120})", ""},
        {"empty object", R"({})", 0, true, R"({"date": "2025-03-14", "seconds": 0})", ""},
        {"array", R"([1, 2])", 0, true, "", "Because of an error, usage file is reset: "},
        {"text seconds", R"({"date": "2025-03-14", "seconds": "lots"})", 0, true, "",
         "Because of an error, usage file is reset: "},
        {"half-written", R"({"date": "2025-03-14", "sec)", 0, false, "",
         "Usage file is unreadable; treating usage as unknown."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(home / "notify.log", "");
        write_usage(c.content);
        // The command record is cleared per case, so the count below covers this _load only.
        fake.clear();
        EXPECT_EQ(m._load(), c.expected);
        EXPECT_EQ(m.usage_readable(), c.readable);
        EXPECT_EQ(usage(), c.content_after.empty() ? c.content : c.content_after);
        if (!c.log_fragment.empty()) EXPECT_NE(log().find(c.log_fragment), std::string::npos) << log();
        // A record that belongs to no day or another day gets the file's protection again.
        bool reprotected = c.name == "yesterday" || c.name == "array" || c.name == "text seconds";
        // Yesterday, array and text seconds each add two commands. The other records, including
        // those rewritten for a missing date, add none.
        EXPECT_EQ(fake.argvs().size(), reprotected ? 2u : 0u);
    }
}

// add_minutes replaces yesterday's record with today's on the first tick. Each tick records one 5
// s pause and adds 5 s, so two ticks leave 10 s.
TEST_F(UsageManagerTest, AddMinutesRollsYesterdaysRecordOverAndSleepsTheTick) {
    write_usage(R"({"date": "2025-03-13", "seconds": 7200})");
    UsageManager m;
    EXPECT_EQ(usage(), R"({"date": "2025-03-13", "seconds": 7200})"); // construction never rewrites a record
    m.add_minutes();
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 5})");
    m.add_minutes();
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 10})");
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s}));

    // An unreadable file restarts the day's count from the next tick.
    write_usage("garbage");
    // After unreadable content, the tick starts today's count afresh at 5 s.
    m.add_minutes();
    EXPECT_EQ(usage(), R"({"date": "2025-03-14", "seconds": 5})");
}

TEST_F(UsageManagerTest, RemainingTimeNotice) {
    UsageManager m;
    write_usage(R"({"date": "2025-03-14", "seconds": 3605})");
    m.notify_remaining_time();
    write_usage(R"({"date": "2025-03-14", "seconds": 40000})");
    m.notify_remaining_time();
    EXPECT_EQ(count_in_log("] Remaining: 479 minutes\n"), 1u);
    EXPECT_EQ(count_in_log("] Remaining: 0 minutes\n"), 1u);
}

// Answers come in order: "no", then a start failure (unknown), then "yes". Each non-synced answer
// costs one 60 s pause and one "Waiting NTP.." line. Starting at 23:59:30 on Friday, the two
// pauses carry the fake clock into Saturday. So the weekend 10 h profile and a Saturday usage
// record show that both were chosen only after NTP was confirmed.
TEST_F(UsageManagerTest, WaitsForNtpOnceAMinuteAndNeverAsksAgainOnceSynced) {
    FakeRunner runner;
    ScopedRunner scoped(runner);
    runner.answer(NTP_QUERY, 0, "no\n");
    runner.fail_to_start(NTP_QUERY); // unknown is not good enough either
    runner.answer(NTP_QUERY, 0, "yes\n");
    fake_clock.set_local(2025, 3, 14, 23, 59, 30); // Friday; the two waits end on Saturday
    UsageManager m;
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<std::chrono::milliseconds>{60s, 60s}));
    EXPECT_EQ(count_in_log("] Waiting NTP..\n"), 2u);
    EXPECT_TRUE(m.is_ntp_synced_cache());
    // Nothing was chosen or written before the clock was trusted.
    EXPECT_EQ(m.profile()->daily_limit_hours, 10);
    EXPECT_EQ(usage(), R"({"date": "2025-03-15", "seconds": 0})");
    auto asked = [&] {
        size_t n = 0;
        for (const auto& a : runner.argvs())
            n += a == NTP_QUERY;
        return n;
    };
    // Three queries in total. Later rule checks, ticks and profile loads reuse the cached result
    // and never ask again.
    EXPECT_EQ(asked(), 3u);
    m.is_night_block_time();
    m.add_minutes();
    m._load_profile();
    EXPECT_EQ(asked(), 3u);
}

// With waiting turned off, an unsynced answer is accepted after a single query and no pause. The
// bypass is reported through ntp_bypassed and exactly one log line. "NTP" appearing once in the
// log proves the rule checks add no further NTP messages.
TEST_F(UsageManagerTest, WithoutWaitingAnUnconfirmedClockIsUsedAndSaidOnce) {
    FakeRunner runner;
    ScopedRunner scoped(runner);
    runner.answer(NTP_QUERY, 0, "no\n");
    UsageManager m(false);
    m.is_night_block_time();
    m.is_pomodoro_block_time();
    EXPECT_TRUE(fake_clock.sleeps().empty());
    EXPECT_FALSE(m.is_ntp_synced_cache());
    EXPECT_TRUE(m.ntp_bypassed());
    EXPECT_EQ(count_in_log("] NTP not confirmed (unsynced); using the local clock unverified.\n"), 1u);
    EXPECT_EQ(count_in_log("NTP"), 1u);
    auto argvs = runner.argvs();
    EXPECT_EQ(argvs.front(), NTP_QUERY);
    EXPECT_EQ(std::count(argvs.begin(), argvs.end(), NTP_QUERY), 1);
}

// Fields appear in the order limit_hours, used_seconds, remaining_minutes, usage_readable,
// ntp_verified, since the one-line dump is compared as text. Yesterday's record counts as 0 used,
// leaving 540 minutes (9 × 60). An unreadable file gives null for both numbers. ntp_verified is
// true because the fixture's runner answers "yes".
TEST_F(UsageManagerTest, StatusRecord) {
    struct Case {
        std::string name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"used today", R"({"date": "2025-03-14", "seconds": 3605})",
         R"({"limit_hours": 9, "used_seconds": 3605, "remaining_minutes": 479, "usage_readable": true, "ntp_verified": true})"},
        {"yesterday", R"({"date": "2025-03-13", "seconds": 3605})",
         R"({"limit_hours": 9, "used_seconds": 0, "remaining_minutes": 540, "usage_readable": true, "ntp_verified": true})"},
        {"used up", R"({"date": "2025-03-14", "seconds": 99999})",
         R"({"limit_hours": 9, "used_seconds": 99999, "remaining_minutes": 0, "usage_readable": true, "ntp_verified": true})"},
        {"unreadable", "{",
         R"({"limit_hours": 9, "used_seconds": null, "remaining_minutes": null, "usage_readable": false, "ntp_verified": true})"},
    };
    UsageManagerExtended m(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_usage(c.content);
        EXPECT_EQ(dump_json(m.current_usage_status(), JsonStyle::OneLineAscii), c.expected);
    }
}
