/*
 * Tests ntp_state, is_ntp_synced and the Darwin helpers against scripted command output, so no
 * real time tool ever runs. Each test installs a FakeRunner, registers a canned answer or a start
 * failure for each command line, and calls the function under test. It then checks the returned
 * state string, the exact commands issued with their output options, the pauses recorded by the
 * FakeClock, and the lines written to notify.log under a temporary HOME. Every expected state here
 * is one of "synced", "unsynced" or "unknown".
 */
#include "enforcement/trusted_clock.h"
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

namespace {

// Fixture that points HOME at a fresh temporary directory, so log() reads only this test's
// notify.log. It also installs a fake runner and a fake clock for every test.
class TrustedClockTest : public ::testing::Test {
protected:
    TempDir home;
    // Read when the member is built, before SetUp overwrites HOME. An unset HOME is saved as "",
    // so TearDown then sets HOME to an empty value rather than removing it.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    FakeRunner fake;
    // Members are built in declaration order, so fake must be declared above this member. Tests
    // that need a clean call record nest their own ScopedRunner inside this one.
    ScopedRunner scoped_runner{fake};
    // Fixed local wall time. Tests that expect no waiting check its recorded sleeps() instead of
    // real time.
    FakeClock fake_clock{2025, 3, 14, 12, 0, 0};
    ScopedClock scoped_clock{fake_clock};
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    // The log path depends on HOME at call time, so this is valid only between SetUp and TearDown.
    std::string log() const { return read_text(home / "notify.log"); }
    // Plain substring search over the whole log, so a fragment can match anywhere in any line
    // written so far.
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// Recorded `w32tm /query /status` output of a machine synchronised through a domain controller.
std::string w32tm_status(const std::string& stratum_line) {
    // Lines end in CRLF as the tool prints them. Only the stratum line varies, so each case
    // exercises stratum parsing alone.
    return "Leap Indicator: 0(no warning)\r\n" + stratum_line +
           "\r\n"
           "Precision: -23 (119.209ns per tick)\r\n"
           "Root Delay: 0.0312500s\r\n"
           "Last Successful Sync Time: 14/03/2025 11:58:02\r\n"
           "Source: dc01.corp.example\r\n"
           "Poll Interval: 10 (1024s)\r\n";
}

// The STATE line is what decides whether ntp_state must start the time service before reading its
// status.
const std::string SC_RUNNING = "SERVICE_NAME: w32time\r\n        TYPE               : 30  WIN32\r\n"
                               "        STATE              : 4  RUNNING\r\n";
const std::string SC_STOPPED = "SERVICE_NAME: w32time\r\n        TYPE               : 30  WIN32\r\n"
                               "        STATE              : 1  STOPPED\r\n";

} // namespace

// Stratum 1 through 15 counts as synced, as the 1, 3 and 15 cases show. Stratum 0, 16 and -1 count
// as unsynced and add a forced resync after the status query. A stratum that is not a number gives
// "unknown" with no resync. Each parsed value is logged as "Info: value = N".
TEST_F(TrustedClockTest, WindowsStratumRules) {
    ScopedSystemName windows("Windows 10");
    struct Case {
        std::string stratum_line;
        std::string state;
        bool resync;
        std::string log_fragment;
    } cases[] = {
        {"Stratum: 0 (unspecified)", "unsynced", true, "Info: value = 0"},
        {"Stratum: 1 (primary reference - syncd by radio clock)", "synced", false, "Info: value = 1"},
        {"Stratum: 3 (secondary reference - syncd by (S)NTP)", "synced", false, "Info: value = 3"},
        {"Stratum: 15 (secondary reference - syncd by (S)NTP)", "synced", false, "Info: value = 15"},
        {"Stratum: 16 (unspecified)", "unsynced", true, "Info: value = 16"},
        {"Stratum: -1", "unsynced", true, "Info: value = -1"},
        {"Stratum: abc", "unknown", false, "Unknown error happened at ntp_state(): "},
        {"Stratum:", "unknown", false, "Unknown error happened at ntp_state(): "},
    };
    // A fresh runner per case, so argvs() holds only this case's commands and the answers of
    // earlier cases cannot be consumed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stratum_line);
        FakeRunner runner;
        ScopedRunner scoped(runner);
        runner.answer({"sc", "query", "w32time"}, 0, SC_RUNNING);
        runner.answer({"w32tm", "/query", "/status"}, 0, w32tm_status(c.stratum_line));
        EXPECT_EQ(ntp_state(), c.state);
        std::vector<Argv> expected = {{"sc", "query", "w32time"}, {"w32tm", "/query", "/status"}};
        // The resync always follows the status query and is expected only for the unsynced strata.
        if (c.resync) expected.push_back({"w32tm", "/resync", "/force"});
        EXPECT_EQ(runner.argvs(), expected);
        // "stratum is found." is logged even when the value after "Stratum:" cannot be parsed.
        EXPECT_TRUE(logged("stratum is found."));
        EXPECT_TRUE(logged(c.log_fragment));
    }
    // With the service already running, no case pauses; pauses belong only to the service-start
    // path.
    EXPECT_TRUE(fake_clock.sleeps().empty());
}

// Output with no "Stratum:" line at all takes a separate path from an unparseable value. The
// result is "unknown" with its own message, and "stratum is found." is never logged.
TEST_F(TrustedClockTest, WindowsWithoutStratumLineIsUnknown) {
    ScopedSystemName windows("Windows 10");
    fake.answer({"sc", "query", "w32time"}, 0, SC_RUNNING);
    fake.answer({"w32tm", "/query", "/status"}, 0,
                "The following error occurred: The service has not been started. (0x80070426)\r\n");
    EXPECT_EQ(ntp_state(), "unknown");
    EXPECT_TRUE(logged("w32tm reported no stratum; NTP state is unknown."));
    EXPECT_FALSE(logged("stratum is found."));
}

// With the service stopped, the order is: start it through PowerShell, force a resync, then read
// the status. A stratum of 2 then reads as synced.
TEST_F(TrustedClockTest, WindowsStartsAStoppedTimeServiceBeforeReadingTheStatus) {
    ScopedSystemName windows("Windows 10");
    fake.answer({"sc", "query", "w32time"}, 0, SC_STOPPED);
    fake.answer({"w32tm", "/query", "/status"}, 0, w32tm_status("Stratum: 2 (secondary reference)"));
    EXPECT_EQ(ntp_state(), "synced");
    EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"sc", "query", "w32time"},
                                               {"powershell", "-Command", "Start-Service w32time"},
                                               {"w32tm", "/resync", "/force"},
                                               {"w32tm", "/query", "/status"}}));
    // The starting commands' output is not captured; the two readings are.
    auto calls = fake.calls();
    // calls() lines up with argvs(). Only the two readings capture output; the start and resync
    // commands inherit the console.
    EXPECT_EQ(calls[0].options.output, Output::Capture);
    EXPECT_EQ(calls[1].options.output, Output::Inherit);
    EXPECT_EQ(calls[2].options.output, Output::Inherit);
    EXPECT_EQ(calls[3].options.output, Output::Capture);
    // Two pauses are recorded, 3 s then 2 s, on the start path.
    EXPECT_EQ(fake_clock.sleeps(), (std::vector<std::chrono::milliseconds>{3s, 2s}));
    EXPECT_TRUE(logged("Windows Time service is not running. Starting it..."));
}

// A tool that cannot start yields "unknown" and a logged message, in two variants. If PowerShell
// fails, the message names the service start. If w32tm fails, the message uses the generic "Error
// at ntp_state" prefix.
TEST_F(TrustedClockTest, WindowsToolsThatCannotRun) {
    ScopedSystemName windows("Windows 10");
    {
        FakeRunner runner;
        ScopedRunner scoped(runner);
        runner.answer({"sc", "query", "w32time"}, 0, SC_STOPPED);
        runner.fail_to_start({"powershell"}, "[Errno 2] No such file or directory: 'powershell'");
        EXPECT_EQ(ntp_state(), "unknown");
        EXPECT_TRUE(logged("Error starting w32time service: [Errno 2] No such file or directory: 'powershell'"));
        // The two recorded commands are the sc query and the failed PowerShell attempt, so a start
        // failure is still recorded and nothing runs after it.
        EXPECT_EQ(runner.argvs().size(), 2u); // nothing after the failed start
    }
    {
        FakeRunner runner;
        ScopedRunner scoped(runner);
        runner.answer({"sc", "query", "w32time"}, 0, SC_RUNNING);
        runner.fail_to_start({"w32tm"}, "[Errno 2] No such file or directory: 'w32tm'");
        EXPECT_EQ(ntp_state(), "unknown");
        EXPECT_TRUE(logged("Error at ntp_state: [Errno 2] No such file or directory: 'w32tm'"));
    }
}

// _darwin_ntp_state combines two sources. One is the automatic date and time setting read with
// systemsetup. The other is an sntp offset measured against the server named in the given
// ntp.conf.
TEST_F(TrustedClockTest, DarwinStates) {
    ScopedSystemName mac("Darwin");
    TempDir etc;
    // Only the first "server" line counts, so the later "server x" is ignored and every sntp call
    // targets ntp.corp.example.
    write_text(etc / "ntp.conf", "# local servers\nrestrict default\nserver ntp.corp.example iburst\nserver x\n");
    const Argv sntp = {"sntp", "-t", "2", "ntp.corp.example"};
    // The stepping form, run only as root after an offset beyond the limit. The step is followed
    // by a second measurement.
    const Argv step = {"sntp", "-sS", "-t", "2", "ntp.corp.example"};
    // Mimics sntp output: a banner line, then a line whose signed decimal offset comes right
    // before "+/-".
    auto offset_line = [](const std::string& offset) {
        return "sntp 4.2.8p10@1.3728-o Tue Mar 21 14:36:42 UTC 2017 (136.200.1)\n2025-03-14 12:00:00.123456 (+0000) " +
               offset + " +/- 0.012345 ntp.corp.example 17.253.34.253 s1 no-leap\n";
    };
    // The cases encode these rules. If automatic time is Off, the result is unsynced and sntp
    // never runs. An offset with magnitude up to 5.0 s is synced, so 4.9 and exactly -5.0 both
    // pass. At -5.2, root steps the clock and the second measurement decides; non-root gets
    // unsynced. If sntp cannot start, the automatic-time answer decides: On gives synced,
    // unreadable gives unknown. Output with no offset, together with a failed systemsetup, gives
    // unknown.
    struct Case {
        std::string name;
        bool as_root;
        std::optional<std::string> auto_time;                 // systemsetup output; absent = cannot be run
        std::vector<std::optional<std::string>> sntp_outputs; // each measurement; absent = sntp cannot be run
        std::string state;
        std::vector<Argv> commands;
        std::vector<std::string> log_fragments;
    } cases[] = {
        {"automatic time off",
         true,
         "Network Time: Off\n",
         {},
         "unsynced",
         {{"systemsetup", "-getusingnetworktime"}},
         {"Automatic date & time is disabled."}},
        {"offset 4.9",
         false,
         "Network Time: On\n",
         {offset_line("+4.900000")},
         "synced",
         {{"systemsetup", "-getusingnetworktime"}, sntp},
         {}},
        {"offset exactly 5.0",
         false,
         "Network Time: On\n",
         {offset_line("-5.000000")},
         "synced",
         {{"systemsetup", "-getusingnetworktime"}, sntp},
         {}},
        {"offset -5.2 as root is stepped and measured again",
         true,
         "Network Time: On\n",
         {offset_line("-5.200000"), offset_line("+0.004000")},
         "synced",
         {{"systemsetup", "-getusingnetworktime"}, sntp, step, sntp},
         {"Clock is off by -5.200s; stepping it with sntp -sS."}},
        {"offset -5.2 as root, still off after stepping",
         true,
         "Network Time: On\n",
         {offset_line("-5.200000"), offset_line("-5.100000")},
         "unsynced",
         {{"systemsetup", "-getusingnetworktime"}, sntp, step, sntp},
         {"Clock is off by -5.100s against ntp.corp.example."}},
        {"offset -5.2 not root",
         false,
         "You need administrator access to run this tool... exiting!\n",
         {offset_line("-5.200000")},
         "unsynced",
         {{"systemsetup", "-getusingnetworktime"}, sntp},
         {"Clock is off by -5.200s against ntp.corp.example."}},
        {"sntp unavailable, automatic time on",
         false,
         "Network Time: On\n",
         {std::nullopt},
         "synced",
         {{"systemsetup", "-getusingnetworktime"}, sntp},
         {"sntp against ntp.corp.example failed: "}},
        {"sntp unavailable, automatic time unreadable",
         false,
         "You need administrator access...\n",
         {std::nullopt},
         "unknown",
         {{"systemsetup", "-getusingnetworktime"}, sntp},
         {}},
        {"systemsetup missing, no offset in output",
         false,
         std::nullopt,
         {"Unable to resolve hostname\n"},
         "unknown",
         {{"systemsetup", "-getusingnetworktime"}, sntp},
         {"systemsetup failed: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied per case, so each fragment must come from this case alone.
        write_text(home / "notify.log", "");
        FakeRunner runner;
        ScopedRunner scoped(runner);
        // The bare "systemsetup" prefix also answers the full "systemsetup -getusingnetworktime"
        // call, as the expected commands show.
        if (c.auto_time)
            runner.answer({"systemsetup"}, 0, *c.auto_time);
        else
            runner.fail_to_start({"systemsetup"});
        // The step is answered in every case but shows up in the commands only when stepping
        // actually happens.
        runner.answer(step, 0, "");
        // Both measurements use the same argv. The test relies on repeated answers for one command
        // being given out in the order they were registered.
        for (const auto& out : c.sntp_outputs) { // the measurements answer in order
            if (out)
                runner.answer(sntp, 0, *out);
            else
                runner.fail_to_start(sntp);
        }
        EXPECT_EQ(_darwin_ntp_state(c.as_root, etc / "ntp.conf"), c.state);
        EXPECT_EQ(runner.argvs(), c.commands);
        for (const auto& f : c.log_fragments)
            EXPECT_TRUE(logged(f)) << f;
        // Every Darwin command, including the step, captures its output and carries a timeout.
        for (const auto& call : runner.calls()) {
            EXPECT_EQ(call.options.output, Output::Capture);
            EXPECT_TRUE(call.options.timeout.has_value());
        }
    }
}

// A missing file gives the default server. "servers a" and a bare "server" are skipped, while
// leading blanks and trailing options are accepted. A file with no server line also gives the
// default.
TEST_F(TrustedClockTest, DarwinTimeServerAndOffsetParsing) {
    TempDir etc;
    EXPECT_EQ(_darwin_time_server(etc / "missing.conf"), DARWIN_DEFAULT_TIME_SERVER);
    write_text(etc / "ntp.conf", "servers a\nserver\n  server   time.corp.example  iburst\n");
    EXPECT_EQ(_darwin_time_server(etc / "ntp.conf"), "time.corp.example");
    write_text(etc / "ntp.conf", "driftfile /var/db/ntp.drift\n");
    EXPECT_EQ(_darwin_time_server(etc / "ntp.conf"), DARWIN_DEFAULT_TIME_SERVER);

    // The parsed value is the signed decimal in front of "+/-". Leading text such as "x" before it
    // is allowed.
    EXPECT_DOUBLE_EQ(*_parse_sntp_offset("+0.001234 +/- 0.050000 time 1.2.3.4"), 0.001234);
    EXPECT_DOUBLE_EQ(*_parse_sntp_offset("x -12.5   +/- 0.1"), -12.5);
    EXPECT_FALSE(_parse_sntp_offset("sntp: no answer from time.apple.com").has_value());
    EXPECT_FALSE(_parse_sntp_offset("12 +/- 0.1").has_value()); // the offset always carries decimals
}

// Here the step itself fails to start. The failure is logged, the clock is still measured again,
// and the second offset of 0.5 s makes it synced.
TEST_F(TrustedClockTest, DarwinStepFailureIsLoggedAndMeasuredAgain) {
    TempDir etc;
    // The conf path does not exist, so the measurement targets DARWIN_DEFAULT_TIME_SERVER.
    const Argv sntp = {"sntp", "-t", "2", DARWIN_DEFAULT_TIME_SERVER};
    fake.answer({"systemsetup"}, 0, "Network Time: On\n");
    fake.answer(sntp, 0, "+9.000000 +/- 0.1 s\n");
    fake.answer(sntp, 0, "+0.500000 +/- 0.1 s\n");
    // The two-token prefix fails only the stepping call, while the exact measurement argv keeps
    // its answers.
    fake.fail_to_start({"sntp", "-sS"}, "[Errno 1] Operation not permitted: 'sntp'");
    EXPECT_EQ(_darwin_ntp_state(true, etc / "none"), "synced");
    // A positive offset is printed without a plus sign, unlike the "-5.200s" form seen above.
    EXPECT_TRUE(logged("Clock is off by 9.000s; stepping it with sntp -sS."));
    EXPECT_TRUE(logged("sntp -sS failed: [Errno 1] Operation not permitted: 'sntp'"));
}

// The property value is trimmed and compared case-insensitively: "yes" and "  Yes  " are synced.
// "no" and an empty answer are unsynced. A non-zero exit status or a tool that cannot start gives
// unknown, with a logged message.
TEST_F(TrustedClockTest, LinuxAsksTimedatectl) {
    ScopedSystemName linux_name("Linux");
    const Argv query = {"timedatectl", "show", "--property=NTPSynchronized", "--value"};
    struct Case {
        std::string name;
        std::optional<RunResult> answer; // absent: the tool is missing
        std::string state;
        std::string log_fragment;
    } cases[] = {
        {"yes", RunResult{true, false, 0, "yes\n"}, "synced", ""},
        {"Yes with blanks", RunResult{true, false, 0, "  Yes  \n"}, "synced", ""},
        {"no", RunResult{true, false, 0, "no\n"}, "unsynced", ""},
        {"empty answer", RunResult{true, false, 0, ""}, "unsynced", ""},
        {"no systemd", RunResult{true, false, 1, ""}, "unknown",
         "Error at ntp_state: Command 'timedatectl show --property=NTPSynchronized --value' returned non-zero exit "
         "status 1."},
        {"missing", std::nullopt, "unknown", "Error at ntp_state: [Errno 2] No such file or directory: 'timedatectl'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        ScopedRunner scoped(runner);
        if (c.answer)
            runner.answer(query, *c.answer);
        else
            runner.fail_to_start(query, "[Errno 2] No such file or directory: 'timedatectl'");
        EXPECT_EQ(ntp_state(), c.state);
        // is_ntp_synced agrees with ntp_state only when the state is "synced"; both unsynced and
        // unknown give false.
        EXPECT_EQ(is_ntp_synced(), c.state == "synced");
        EXPECT_EQ(runner.argvs().front(), query);
        EXPECT_EQ(runner.calls().front().options.output, Output::Capture);
        // Only the failure cases carry a fragment to check, so success cases skip the log test.
        if (!c.log_fragment.empty()) EXPECT_TRUE(logged(c.log_fragment));
    }
}
