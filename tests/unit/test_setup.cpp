/*
 * Tests the interactive configuration dialogue. run_config_setup reads answers from an input
 * stream, writes its prompts to an output stream and saves a JSON config at a given path;
 * ask_blocklist, restart_service and do_restart_service are also tested on their own. The
 * SetupTest fixture points HOME at a temporary directory, records commands in a FakeRunner instead
 * of running them, and fixes the system name to Linux. Each scenario writes a stored config and
 * feeds a script of typed lines, where a bare newline accepts the value shown as current. It then
 * compares the exit status, the full transcript and the file written back, byte for byte. The
 * restart tests check the command lists recorded for each operating system and which exit codes
 * count as failure.
 */
#include "ui/setup.h"

#include "enforcement/dns/patterns.h"
#include "shared/i18n.h"
#include "shared/sysname.h"
#include "support/fakes.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

using namespace brisvane;
using namespace brisvane::testing;
using Argv = std::vector<std::string>;

namespace {

// A configuration as an administrator may have left it: every member the setup drops, a partial weekend, a
// blocklist with duplicates, an item that is no pattern and a non-ASCII expression.
const char* const STORED = R"({
  "mode": "fullscreen",
  "paused": true,
  "DNS_STATS": true,
  "TRACK_WINDOW_TITLES": true,
  "weekday": {"DAILY_LIMIT_HOURS": 6, "POMODORO_START": 50, "BLOCK_START": "21:30", "BLOCK_END": "06:45",
              "EXTRA": "dropped"},
  "weekend": {"DAILY_LIMIT_HOURS": 12},
  "DNS_BLOCKLIST": ["b.com", "a.com", 7, "b.com", "re:^café\\.fr$"]
})";

// What Enter at every question writes back from STORED, byte for byte.
const char* const STORED_KEPT = R"({
    "mode": "normal",
    "DNS_BLOCKLIST": [
        "a.com",
        "b.com",
        "re:^café\\.fr$"
    ],
    "DNS_STATS": false,
    "weekday": {
        "DAILY_LIMIT_HOURS": 6,
        "POMODORO_START": 50,
        "BLOCK_START": "21:30",
        "BLOCK_END": "06:45"
    },
    "weekend": {
        "DAILY_LIMIT_HOURS": 12,
        "POMODORO_START": 45,
        "BLOCK_START": "20:00",
        "BLOCK_END": "07:00"
    }
})";

// What Enter at every question writes when there is no file or it could not be loaded. The two
// built-in profiles differ only in daily limit and pomodoro start, and the blocklist is empty.
const char* const DEFAULTS_WRITTEN = R"({
    "mode": "normal",
    "DNS_BLOCKLIST": [],
    "DNS_STATS": false,
    "weekday": {
        "DAILY_LIMIT_HOURS": 9,
        "POMODORO_START": 55,
        "BLOCK_START": "20:00",
        "BLOCK_END": "07:00"
    },
    "weekend": {
        "DAILY_LIMIT_HOURS": 10,
        "POMODORO_START": 45,
        "BLOCK_START": "20:00",
        "BLOCK_END": "07:00"
    }
})";

// Enter at the eight profile questions and at the end of the pattern list.
const std::string ENTER_TO_THE_LIST = std::string(9, '\n');

// Counts matches that do not overlap, because each search restarts just past the previous match:
// "aaaa" with needle "aa" gives 2, not 3.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Members are built in declaration order, so fake must come before scoped_runner, which is built
// from it, and dir must come before path, which is derived from it.
class SetupTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    ScopedEnv env;
    FakeRunner fake;
    ScopedRunner scoped_runner{fake};
    // Fixes the system name to Linux so the restart offered at the end of run_config_setup records
    // a systemctl command, as SaveFailureIsReportedAndTheRestartStillOffered expects.
    ScopedSystemName linux_name{"Linux"};
    // Tests may reassign path before calling run, as the save-failure test does to aim at a
    // directory that does not exist.
    std::filesystem::path path = dir / "config.json";

    // HOME points at an empty temporary directory so the dialogue never touches the real home. The
    // language is reset to English because the expected texts are English literals.
    void SetUp() override {
        env.set("HOME", home.path().string());
        set_lang("en");
    }
    // Resetting again here keeps a test that switched to German from affecting the tests that run
    // after it.
    void TearDown() override { set_lang("en"); }

    struct Run {
        int status;
        std::string output;
    };
    // The whole script is one stream, so a script can run out in the middle of a question. Answers
    // are not echoed, so the captured transcript holds the prompts run together with no newline
    // after each.
    Run run(const std::string& typed) {
        std::istringstream in(typed);
        std::ostringstream out;
        int status = run_config_setup(in, out, path);
        return {status, out.str()};
    }
};

} // namespace

// STORED is kept through nine Enters, and "n" declines the restart. The "current:" line shows the
// stored list as it was, with duplicates but without the non-string 7. The file gets it sorted and
// unique. Missing weekend fields show their defaults (45, 20:00, 07:00). mode, paused, DNS_STATS,
// TRACK_WINDOW_TITLES and EXTRA are not carried over, as STORED_KEPT shows.
TEST_F(SetupTest, EnterEverywhereKeepsTheStoredProfilesAndListAndDropsEverythingElse) {
    write_text(path, STORED);
    auto [status, output] = run(ENTER_TO_THE_LIST + "n\n");

    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(path), STORED_KEPT);
    const std::string expected = "=== DE Zozur Iriruro Setup ===\n"
                                 "\n--- Weekday (Mon-Fri) ---\n"
                                 "  Daily Limit (Hours) [current: 6]: "
                                 "  Pomodoro Start (minute of hour) [current: 50]: "
                                 "  Block Start [current: 21:30]: "
                                 "  Block End [current: 06:45]: "
                                 "\n--- Weekend (Sat-Sun) ---\n"
                                 "  Daily Limit (Hours) [current: 12]: "
                                 "  Pomodoro Start (minute of hour) [current: 45]: "
                                 "  Block Start [current: 20:00]: "
                                 "  Block End [current: 07:00]: "
                                 "\n--- DNS Blocklist ---\n"
                                 "  [What enabling this does] " +
                                 t("dns_how_body") + "\n  [Risks, and how to undo it] " + t("dns_risk_body") +
                                 "\n"
                                 "  One per line. Formats: example.com | *.example.org | re:<regex>\n"
                                 "  Enter one pattern per line. Press Enter on an empty line to finish.\n"
                                 "  current: b.com, a.com, b.com, re:^café\\.fr$\n"
                                 "  > "
                                 "\n✅ Configuration saved: " +
                                 std::filesystem::absolute(path).string() +
                                 "\n"
                                 "\nRestart service to apply changes? (y/n): ";
    EXPECT_EQ(output, expected);
    // Declining the restart runs no command at all.
    EXPECT_TRUE(fake.calls().empty());
}

// In every case the written file equals DEFAULTS_WRITTEN. So a profile that is not an object
// rejects the whole file, including its otherwise valid DNS_BLOCKLIST.
TEST_F(SetupTest, MissingOrUnreadableFileStartsFromTheDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> content; // absent: no file at all
        std::string message;                // the load failure line, empty when none
    } cases[] = {
        {"missing", std::nullopt, ""},
        {"malformed", "{\"weekday\": ", "  [!] Failed to load config.json: "},
        {"not an object", "[1, 2]", "  [!] Failed to load config.json: "},
        {"profile not an object", R"({"weekday": [], "DNS_BLOCKLIST": ["x.com"]})",
         "  [!] Failed to load config.json: profile 'weekday' is not an object\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file, so the missing case really has none and each written
        // case replaces the previous one.
        std::filesystem::remove(path);
        if (c.content) write_text(path, *c.content);
        // The extra trailing newline answers the restart question with Enter, which does not
        // restart.
        auto [status, output] = run(ENTER_TO_THE_LIST + "\n");
        EXPECT_EQ(status, 0);
        if (c.message.empty()) {
            EXPECT_TRUE(output.starts_with("=== DE Zozur Iriruro Setup ===\n")) << output;
        } else {
            // starts_with pins only the prefix of the failure line, so the parser's own error
            // detail after the colon may vary.
            EXPECT_TRUE(output.starts_with(c.message)) << output;
        }
        EXPECT_EQ(read_text(path), DEFAULTS_WRITTEN);
    }
}

TEST_F(SetupTest, TimesAreAskedAgainUntilHhMmAndAStoredLooseTimeCannotBeKept) {
    // The stored start lacks a leading zero and the stored end is a number. Both are shown as
    // current, but neither may be kept with Enter.
    write_text(path, R"({"weekday": {"BLOCK_START": "7:00", "BLOCK_END": 700}})");
    // Start: Enter on the stored 7:00, then four wrong forms, then a good one. End: Enter on a stored number.
    std::string typed = "\n\n"
                        "\n7:00\n24:00\n23:60\n 7:5\n23:59\n"
                        "\n06:00\n" +
                        ENTER_TO_THE_LIST.substr(4) + "n\n";
    // Trace: the first two Enters keep the weekday limit and pomodoro defaults. At Block Start,
    // Enter, "7:00", "24:00", "23:60" and " 7:5" give 5 errors over 6 prompts before "23:59" is
    // taken. At Block End, one Enter gives error 6 before "06:00". substr(4) leaves five Enters:
    // four weekend questions and the end of the list.
    auto [status, output] = run(typed);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(occurrences(output, "  [!] Error: Use HH:MM format (e.g., 23:00)\n"), 6u);
    EXPECT_EQ(occurrences(output, "  Block Start [current: 7:00]: "), 6u);
    EXPECT_EQ(occurrences(output, "  Block End [current: 700]: "), 2u);
    auto written = parse_json(read_text(path));
    EXPECT_EQ(written["weekday"]["BLOCK_START"], "23:59");
    EXPECT_EQ(written["weekday"]["BLOCK_END"], "06:00");
}

// Trace: the weekday limit "nine" rejects Enter, "abc", "9.5", "1e3", "+-3", "- 4" and a 20-digit
// overflow (7 errors, 8 prompts), then takes "+7". The pomodoro rejects "0x10" (8), then takes
// "-2" with the spaces around it trimmed. The weekend limit 1.5 is kept with Enter. The null
// pomodoro rejects two Enters (9, 10), then takes "42".
TEST_F(SetupTest, NumbersAreAskedAgainUntilAWholeNumberIsGiven) {
    // A stored text cannot be kept with Enter (it would stop the service); a stored number can, whole or not.
    write_text(path, R"({"weekday": {"DAILY_LIMIT_HOURS": "nine", "POMODORO_START": 50},
                         "weekend": {"DAILY_LIMIT_HOURS": 1.5, "POMODORO_START": null}})");
    std::string typed = "\nabc\n9.5\n1e3\n+-3\n- 4\n99999999999999999999\n+7\n"
                        "0x10\n  -2  \n"
                        "\n\n"
                        "\n\n\n42\n\n\n"
                        "\nn\n";
    auto [status, output] = run(typed);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(occurrences(output, "  [!] Error: Enter a whole number (e.g., 9)\n"), 10u);
    EXPECT_EQ(occurrences(output, "  Daily Limit (Hours) [current: nine]: "), 8u);
    EXPECT_EQ(occurrences(output, "  Pomodoro Start (minute of hour) [current: null]: "), 3u);
    auto written = parse_json(read_text(path));
    EXPECT_EQ(written["weekday"]["DAILY_LIMIT_HOURS"], 7);
    EXPECT_EQ(written["weekday"]["POMODORO_START"], -2); // no range is checked here
    EXPECT_EQ(written["weekend"]["DAILY_LIMIT_HOURS"], 1.5);
    EXPECT_EQ(written["weekend"]["POMODORO_START"], 42);
}

TEST_F(SetupTest, TypedPatternsAreCheckedNormalisedStoredOnceAndSortedAfterConsent) {
    write_text(path, R"({"DNS_BLOCKLIST": ["old.example"]})");
    // Trace after eight profile Enters: "Example.COM" is lowercased and the padded "*.Ads" line is
    // trimmed and lowercased. The second "example.com" duplicates the first, and "bad pattern!" is
    // rejected. The re: pattern keeps its case. An empty line ends the list, "Yes" consents and
    // "n" declines the restart.
    std::string typed = ENTER_TO_THE_LIST.substr(1) + "Example.COM\n  *.Ads.Example.net \nexample.com\nbad pattern!\n" +
                        "re:^Tracker\\d+\\.\n\nYes\nn\n";
    auto [status, output] = run(typed);

    EXPECT_EQ(status, 0);
    // The expected error reason comes from validate_pattern itself rather than a literal, so the
    // test follows any change in its wording.
    std::string reason = validate_pattern("bad pattern!").second;
    ASSERT_FALSE(reason.empty());
    EXPECT_NE(output.find("  > "
                          "  Invalid pattern 'bad pattern!': " +
                          reason + "\n  > "),
              std::string::npos)
        << output;
    // The consent question follows the "> " prompt of the empty line that ended the list, indented
    // on the same line. [y/N] marks no as the answer given by Enter.
    EXPECT_NE(output.find("  >   " + t("dns_consent") + " [y/N]\n  > "), std::string::npos) << output;
    auto written = parse_json(read_text(path));
    // The written list replaces old.example instead of extending it, and is sorted with each
    // pattern once.
    EXPECT_EQ(written["DNS_BLOCKLIST"], ordered_json({"*.ads.example.net", "example.com", "re:^Tracker\\d+\\."}));
}

// Only "y" or "yes", with case and surrounding spaces ignored, replaces the list. Any other answer
// returns the current list sorted and unique. The dns_consent_required notice appears exactly when
// consent was asked and refused, including an empty current list answered "no".
TEST_F(SetupTest, OnlyYesReplacesTheListAndNoInputAsksNothing) {
    struct Case {
        std::vector<std::string> current;
        std::string typed;
        std::vector<std::string> expected;
        bool consent_asked;
    } cases[] = {
        {{"b.com", "a.com", "b.com"}, "c.com\n\ny\n", {"c.com"}, true},
        {{"b.com", "a.com", "b.com"}, "c.com\n\n YES \n", {"c.com"}, true},
        {{"b.com", "a.com", "b.com"}, "c.com\n\nn\n", {"a.com", "b.com"}, true},
        {{"b.com", "a.com", "b.com"}, "c.com\n\n\n", {"a.com", "b.com"}, true},
        {{"b.com", "a.com", "b.com"}, "c.com\n\nyeah\n", {"a.com", "b.com"}, true},
        {{}, "c.com\n\nno\n", {}, true},
        // Only rejected lines: nothing was collected, so there is nothing to consent to.
        {{}, "not a domain\n\n", {}, false},
        {{}, "\n", {}, false},
        {{"b.com", "a.com", "b.com"}, "\n", {"a.com", "b.com"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::istringstream in(c.typed);
        std::ostringstream out;
        EXPECT_EQ(ask_blocklist(in, out, c.current), c.expected);
        EXPECT_EQ(out.str().find(t("dns_consent") + " [y/N]") != std::string::npos, c.consent_asked);
        EXPECT_EQ(out.str().find(t("dns_consent_required")) != std::string::npos,
                  c.consent_asked && c.expected != std::vector<std::string>{"c.com"});
    }
}

TEST_F(SetupTest, DecliningConsentWritesTheOldListSortedAndUnique) {
    write_text(path, STORED);
    // Eight profile Enters, one new pattern, the empty line, "n" at consent, then "n" at the
    // restart question.
    auto [status, output] = run(ENTER_TO_THE_LIST.substr(1) + "new.example\n\nn\nn\n");
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("  Tick the confirmation box before enabling this.\n"), std::string::npos);
    // After refusal the file gets the old stored list, sorted and unique, and new.example is not
    // added.
    EXPECT_EQ(read_text(path), STORED_KEPT);
}

// Each script ends at a different point before the save. The same failure line, status 1 and an
// unchanged file are expected for all of them.
TEST_F(SetupTest, EndOfInputAtAnyQuestionWritesNothing) {
    const std::string answers_to_list = "5\n40\n22:00\n06:30\n"
                                        "8\n30\n23:00\n08:00\n";
    const std::string cases[] = {
        "",                            // the first question
        "5\n40\n22:",                  // a half-typed line, then the end
        "5\n40\n22:00\n06:30\n8\n",    // inside the second profile
        "5\nabc\n",                    // while a number is asked again
        answers_to_list + "x.com\n",   // in the pattern list
        answers_to_list + "x.com\n\n", // at the consent question
    };
    for (const auto& typed : cases) {
        SCOPED_TRACE(typed);
        write_text(path, STORED);
        auto [status, output] = run(typed);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(output.ends_with("\n[!] Input ended. Nothing was saved.\n")) << output;
        EXPECT_EQ(output.find("Configuration saved"), std::string::npos);
        EXPECT_EQ(read_text(path), STORED);
        // The directory holds only config.json, so an interrupted run leaves no temporary file
        // behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
        EXPECT_TRUE(fake.calls().empty());
    }

    // At the restart question the file is already saved: the end of input only means "no restart".
    auto [status, output] = run(answers_to_list + "\n");
    // answers_to_list and one Enter reach the save; the stream then ends at the restart question.
    // The file is already saved, so the status stays 0 and nothing is run.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(output.ends_with("(y/n): \n")) << output;
    EXPECT_EQ(parse_json(read_text(path))["weekend"]["BLOCK_END"], "08:00");
    EXPECT_TRUE(fake.calls().empty());
}

// The parent directory does not exist, so saving fails with status 1. The restart is still asked,
// and "y" still runs systemctl. The directory is not created.
TEST_F(SetupTest, SaveFailureIsReportedAndTheRestartStillOffered) {
    path = dir / "missing-dir" / "config.json";
    auto [status, output] = run(ENTER_TO_THE_LIST + "y\n");
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("  > \n[!] Save failed: "), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("(y/n): Restarting service...\nDone.\n")) << output;
    EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"systemctl", "restart", "brisvane"}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-dir"));
}

// Expected texts come from the German entries of STRINGS rather than literals, so only their order
// and placement are checked. The current value 6 comes from STORED.
TEST_F(SetupTest, TheDialogueSpeaksTheCurrentLanguage) {
    set_lang("de");
    write_text(path, STORED);
    auto [status, output] = run(ENTER_TO_THE_LIST + "n\n");
    EXPECT_EQ(status, 0);
    const auto& de = STRINGS.at("de");
    EXPECT_TRUE(output.starts_with(std::string(de.at("title")) + "\n\n--- " + std::string(de.at("weekday")) +
                                   " ---\n  " + std::string(de.at("limit")) + " [" + std::string(de.at("current")) +
                                   ": 6]: "))
        << output;
    EXPECT_NE(output.find(std::string(de.at("success")) + " "), std::string::npos);
    EXPECT_TRUE(output.ends_with(std::string(de.at("ask_restart")))) << output;
}

// Only a trimmed "y" in either case restarts. "yes", "n", Enter and the end of input all leave the
// service alone and still return true.
TEST_F(SetupTest, RestartIsAskedAndOnlyYRestarts) {
    struct Case {
        std::string typed;
        bool restarts;
    } cases[] = {{"y\n", true}, {" Y \n", true}, {"yes\n", false}, {"n\n", false}, {"\n", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        fake.clear();
        std::istringstream in(c.typed);
        std::ostringstream out;
        EXPECT_TRUE(restart_service(in, out));
        EXPECT_EQ(fake.calls().size(), c.restarts ? 1u : 0u);
        EXPECT_EQ(out.str().ends_with("Restarting service...\nDone.\n"), c.restarts) << out.str();
    }

    // A nonzero systemctl exit makes restart_service return false and print the fixed failure line
    // shown below.
    fake.answer({"systemctl"}, 5, "Job for brisvane.service failed.\n");
    std::istringstream in("y\n");
    std::ostringstream out;
    EXPECT_FALSE(restart_service(in, out));
    EXPECT_EQ(out.str(), "\nRestart service to apply changes? (y/n): Restarting service...\n"
                         "[!] Restart failed. Run 'winsw restart' manually.\n");
}

// Darwin picks the bootout/bootstrap pair when ProductVersion is 11 or later: 11.7.10 and 15.1 do,
// despite the different layouts. Version 10.15.7, the unreadable "beta" and a missing file fall
// back to unload/load. On Windows a winsw found on PATH is run by its found path, otherwise
// "../winsw.exe". Linux and any other system use systemctl. Every call captures its output.
TEST_F(SetupTest, RestartCommandsPerSystem) {
    write_text(dir / "big-sur.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>ProductBuildVersion</key>
	<string>20G1427</string>
	<key>ProductName</key>
	<string>macOS</string>
	<key>ProductVersion</key>
	<string>11.7.10</string>
</dict>
</plist>
)");
    write_text(dir / "catalina.plist", "<dict><key>ProductName</key><string>Mac OS X</string>"
                                       "<key>ProductVersion</key> <string>10.15.7</string></dict>");
    write_text(dir / "sequoia.plist", "<dict><key>ProductVersion</key><string>15.1</string></dict>");
    write_text(dir / "garbled.plist", "<dict><key>ProductVersion</key><string>beta</string></dict>");
    const std::string plist = "/Library/LaunchDaemons/com.tamsel.monitor.plist";
    const std::vector<Argv> modern = {{"launchctl", "bootout", "system/com.tamsel.monitor"},
                                      {"launchctl", "bootstrap", "system", plist}};
    const std::vector<Argv> legacy = {{"launchctl", "unload", "-w", plist}, {"launchctl", "load", "-w", plist}};
    struct Case {
        std::string system;
        std::string version_file;
        bool winsw_on_path;
        std::vector<Argv> commands;
    } cases[] = {
        {"Windows", "", true, {{"/usr/bin/winsw", "restart"}}},
        {"Windows", "", false, {{"../winsw.exe", "restart"}}},
        {"Darwin", "big-sur.plist", false, modern},
        {"Darwin", "sequoia.plist", false, modern},
        {"Darwin", "catalina.plist", false, legacy},
        {"Darwin", "garbled.plist", false, legacy},
        {"Darwin", "absent.plist", false, legacy},
        {"Linux", "", false, {{"systemctl", "restart", "brisvane"}}},
        {"FreeBSD", "", false, {{"systemctl", "restart", "brisvane"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system + " " + c.version_file);
        FakeRunner runner;
        ScopedRunner scoped(runner);
        ScopedSystemName name(c.system);
        if (c.winsw_on_path) runner.install("winsw");
        EXPECT_EQ(do_restart_service(dir / c.version_file), std::make_pair(true, std::string("Done.")));
        EXPECT_EQ(runner.argvs(), c.commands);
        for (const auto& call : runner.calls())
            EXPECT_EQ(call.options.output, Output::Capture);
    }
}

// Exit codes are set per argv prefix, so {"launchctl", "bootout"} affects only that subcommand.
// version 14.2 selects the bootout/bootstrap path. Only a failed bootout is tolerated; a failure
// to start any command, or a nonzero exit from any other command, reports failure.
TEST_F(SetupTest, RestartFailsOnlyWhenACommandThatMustSucceedFails) {
    write_text(dir / "modern.plist", "<key>ProductVersion</key><string>14.2</string>");
    const std::pair<bool, std::string> done{true, "Done."};
    const std::pair<bool, std::string> failed{false, "[!] Restart failed. Run 'winsw restart' manually."};
    struct Case {
        std::string system;
        std::function<void(FakeRunner&)> script;
        std::pair<bool, std::string> expected;
    } cases[] = {
        {"Linux", [](FakeRunner& r) { r.answer({"systemctl"}, 1); }, failed},
        {"Linux", [](FakeRunner& r) { r.fail_to_start({"systemctl"}); }, failed},
        {"Windows", [](FakeRunner& r) { r.fail_to_start({"../winsw.exe"}); }, failed},
        {"Windows", [](FakeRunner& r) { r.answer({"../winsw.exe"}, 1064); }, failed},
        // Taking down a daemon that is not loaded fails, and must not stop it from being loaded again.
        {"Darwin",
         [](FakeRunner& r) {
             r.answer({"launchctl", "bootout"}, 3);
         },
         done},
        {"Darwin",
         [](FakeRunner& r) {
             r.answer({"launchctl", "bootstrap"}, 5);
         },
         failed},
        {"Darwin", [](FakeRunner& r) { r.fail_to_start({"launchctl"}); }, failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        FakeRunner runner;
        ScopedRunner scoped(runner);
        ScopedSystemName name(c.system);
        c.script(runner);
        EXPECT_EQ(do_restart_service(dir / "modern.plist"), c.expected);
    }
}
