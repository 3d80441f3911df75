/*
 * Unit tests for title normalization, the foreground-app and idle samplers, and the reporter token
 * file. Windows paths run against SimulatedWin32, installed with ScopedWin32SamplerApi. macOS and
 * X11 paths run against a FakeRunner whose scripted output stands in for osascript, ps, ioreg,
 * xprop and xprintidle. Each test sets the system name with ScopedSystemName so foreground() and
 * idle_seconds() take that platform's branch, then checks the sample, the exact argv lists and the
 * time-outs.
 */
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/fakes.h"
#include "support/scoped_env.h"
#include "ui/app_sampler.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;

namespace {

// Concatenates piece the given number of times, and a count of 0 or less gives an empty string. It
// builds titles longer than the 200 code point cut.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A result that started and ran past its time-out while exit_code and output keep their defaults.
// Cases that use it show what a time-out alone does.
RunResult timed_out() {
    RunResult r;
    r.started = true;
    r.timed_out = true;
    return r;
}

// A home of its own, so the user data directory and notify.log are the test's.
class WithHome : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv env;
    // Every fixture derived from WithHome runs as Linux unless a test sets another name.
    ScopedSystemName linux_name{"Linux"};

    // HOME becomes the temporary directory and XDG_DATA_HOME is removed, so the data directory
    // resolves to HOME/.local/share/brisvane, as data_dir() expects.
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.unset("XDG_DATA_HOME");
    }
    fs::path data_dir() const { return home / ".local/share/brisvane"; }
    // An absent notify.log reads as "", so a test can check that nothing was logged.
    std::string log_text() const {
        fs::path log = home / "notify.log";
        return fs::exists(log) ? read_text(log) : "";
    }
};

} // namespace

// ---- normalize_title ----

TEST(NormalizeTitle, StoredForms) {
    // Each pair is a raw title and its stored form. One leading counter in ASCII brackets is
    // removed, so "(3)(4) Foo" keeps "(4) Foo". Leading symbols and emoji go up to the first
    // letter or number of any script, but stay when there is none, as in "***". Unicode whitespace
    // runs collapse to one space and are trimmed. The result is cut to 200 code points after that,
    // so "(7) " plus 210 y gives 200 y.
    struct Case {
        std::string seen;
        std::string stored;
    } cases[] = {
        // The documented forms.
        {"(3) Inbox", "Inbox"},
        {"* Untitled", "Untitled"},
        {"\u280b  Build   running", "Build running"},
        {"\u2819  Build   running", "Build running"}, // the next spinner frame maps to the same row
        {"[12] Foo", "Foo"},
        {"3 Foo", "3 Foo"},
        {"(3)", ""},
        {"***", "***"},
        {"(3) \u2022 Inbox", "\u2022 Inbox"},
        {"", ""},
        {"12]Foo", "Foo"},
        {"(3)(4) Foo", "(4) Foo"}, // one counter only
        // Unicode whitespace, leading, inside and trailing.
        {"Mail\u00a0\u00a0Inbox\u00a0", "Mail Inbox"},
        {"\u3000\u53d7\u4fe1\u30c8\u30ec\u30a4\u3000-\u3000\u30e1\u30fc\u30eb",
         "\u53d7\u4fe1\u30c8\u30ec\u30a4 - \u30e1\u30fc\u30eb"},
        {"\tA\n\r\nB\u2003\u202fC\u2028D ", "A B C D"},
        {" \u00a0\u3000 ", ""},
        // Letters and numbers of other scripts end the leading symbols.
        {"\u00bb \u041f\u0440\u0438\u0432\u0435\u0442  \u043c\u0438\u0440",
         "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"},
        {"\u2605 \u0645\u0631\u062d\u0628\u0627", "\u0645\u0631\u062d\u0628\u0627"},
        {"\u2192 \u0928\u092e\u0938\u094d\u0924\u0947", "\u0928\u092e\u0938\u094d\u0924\u0947"},
        {"\u2022 \u216b Chapter", "\u216b Chapter"},             // a Roman numeral is a number
        {"\u2192 \U00010330\U00010331", "\U00010330\U00010331"}, // letters beyond the 16-bit range
        // Counters in other digits; only ASCII brackets close one.
        {"(\u0663) \u0628\u0631\u064a\u062f", "\u0628\u0631\u064a\u062f"},
        {"\uff08\uff13\uff09\u53d7\u4fe1", "\uff13\uff09\u53d7\u4fe1"},
        // Emoji are symbols: dropped before a letter, kept when there is none.
        {"\U0001f525\U0001f525 Hot take", "Hot take"},
        {"\U0001f4ec (2) Inbox", "Inbox"},
        {"\U0001f389 \U0001f389", "\U0001f389 \U0001f389"},
        // The cut counts code points, after collapsing.
        {repeat("x", 250), repeat("x", 200)},
        {repeat("\u65e5", 250), repeat("\u65e5", 200)},
        {repeat("a", 199) + "\U0001f600\U0001f600", repeat("a", 199) + "\U0001f600"},
        {repeat("*", 300), repeat("*", 200)},
        {"a" + repeat(" ", 300) + "b", "a b"},
        {"(7) " + repeat("y", 210), repeat("y", 200)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_title(c.seen), c.stored) << "title: " << c.seen;
}

// ---- Windows ----

namespace {

// A desktop with at most one foreground window, answering the sampler's calls and recording them.
class SimulatedWin32 : public Win32SamplerApi {
public:
    // A non-null foreground window by default; a case sets it to nullptr to simulate having none.
    Handle window = reinterpret_cast<Handle>(0x10);
    std::string title;
    unsigned long pid = 0;
    // When false, open_process returns nullptr, standing for a process that cannot be opened.
    bool process_opens = true;
    std::optional<std::string> image;
    std::optional<std::uint32_t> last_input;
    std::uint32_t ticks = 0;

    // Logs of the sampler's calls: the buffer size passed to each window_text, the access, inherit
    // flag and pid of each open_process, the flags and buffer of each image query, and each closed
    // handle.
    std::vector<int> text_buffers;
    std::vector<std::tuple<unsigned long, bool, unsigned long>> opens;
    std::vector<std::pair<unsigned long, unsigned long>> image_queries; // flags, buffer
    std::vector<Handle> closed;

    // The one handle open_process hands out, so a test can check that exactly this handle is
    // closed.
    static inline Handle const PROCESS = reinterpret_cast<Handle>(0x20);

    Handle foreground_window() override { return window; }
    int window_text_length(Handle w) override { return w == window ? static_cast<int>(title.size()) : 0; }
    std::string window_text(Handle, int buffer_chars) override {
        text_buffers.push_back(buffer_chars);
        // Returns at most buffer_chars minus one characters, as a buffer that keeps room for a
        // terminator would. A 10-character buffer returns all 9 characters of "(2) Inbox", and a
        // buffer of 0 gives "".
        return title.substr(0, static_cast<size_t>(std::max(buffer_chars - 1, 0)));
    }
    unsigned long window_process_id(Handle) override { return pid; }
    Handle open_process(unsigned long access, bool inherit, unsigned long p) override {
        opens.emplace_back(access, inherit, p);
        return process_opens ? PROCESS : nullptr;
    }
    std::optional<std::string> process_image_name(Handle, unsigned long flags, unsigned long buffer) override {
        image_queries.emplace_back(flags, buffer);
        return image;
    }
    void close_handle(Handle h) override { closed.push_back(h); }
    std::optional<std::uint32_t> last_input_tick() override { return last_input; }
    std::uint32_t tick_count() override { return ticks; }
};

} // namespace

TEST(WindowsForeground, SamplesPerFailurePoint) {
    const std::string path = "C:\\Program Files\\Mail App\\mailapp.exe";
    struct Case {
        const char* name;
        bool has_window;
        unsigned long pid;
        bool opens;
        std::optional<std::string> image;
        ForegroundSample expected;
        bool handle_opened;
    } cases[] = {
        {"no foreground window", false, 42, true, path, {}, false},
        {"no process id", true, 0, true, path, {"", "", "(2) Inbox"}, false},
        {"process cannot be opened", true, 42, false, path, {"", "", "(2) Inbox"}, false},
        {"image path cannot be read", true, 42, true, std::nullopt, {"", "", "(2) Inbox"}, true},
        {"everything readable", true, 42, true, path, {"mailapp.exe", path, "(2) Inbox"}, true},
        {"forward slashes", true, 42, true, "D:/tools/ed.exe", {"ed.exe", "D:/tools/ed.exe", "(2) Inbox"}, true},
    };
    // Each case starts from a fresh simulated desktop titled "(2) Inbox" and changes only the step
    // where sampling should stop. The expected sample shows what survives each failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedWin32 api;
        if (!c.has_window) api.window = nullptr;
        api.title = "(2) Inbox";
        api.pid = c.pid;
        api.process_opens = c.opens;
        api.image = c.image;
        ScopedWin32SamplerApi scoped(api);
        ScopedSystemName windows("Windows");

        EXPECT_EQ(foreground(), c.expected);
        if (c.has_window) {
            EXPECT_EQ(api.text_buffers, std::vector<int>{10}); // the length plus one
        }
        // The process is opened once, with these exact arguments, only when there is a window and
        // a non-zero pid.
        if (c.pid != 0 && c.has_window) {
            ASSERT_EQ(api.opens.size(), 1u);
            EXPECT_EQ(api.opens[0], std::make_tuple(0x1000ul, false, 42ul));
        } else {
            EXPECT_TRUE(api.opens.empty());
        }
        // Once a handle is open, the image is queried once with flags 0 and a 32767-character
        // buffer. The handle is closed exactly once, even when the path cannot be read.
        if (c.handle_opened) {
            EXPECT_EQ(api.image_queries, (std::vector<std::pair<unsigned long, unsigned long>>{{0, 32767}}));
            EXPECT_EQ(api.closed, std::vector<Win32SamplerApi::Handle>{SimulatedWin32::PROCESS});
        } else {
            EXPECT_TRUE(api.closed.empty());
        }
    }
}

// Idle time is ticks minus last input, taken modulo 2^32 and shown in seconds. From 0xFFFFFFFF -
// 499 to 500 the counter moved 500 + 500 = 1000 ms, giving 1.0. From 0 to 0xFFFFFFFF it moved
// 4294967295 ms, giving 4294967.295.
TEST(WindowsIdle, TickDifferenceModulo32Bits) {
    struct Case {
        std::optional<std::uint32_t> last_input;
        std::uint32_t ticks;
        double expected;
    } cases[] = {
        {4000, 10000, 6.0},
        {10000, 10000, 0.0},
        {0xFFFFFFFFu - 499, 500, 1.0}, // the counter wrapped after the last input
        {0, 0xFFFFFFFFu, 4294967.295},
        {std::nullopt, 10000, 0.0}, // GetLastInputInfo failed
    };
    for (const auto& c : cases) {
        SimulatedWin32 api;
        api.last_input = c.last_input;
        api.ticks = c.ticks;
        ScopedWin32SamplerApi scoped(api);
        ScopedSystemName windows("Windows");
        EXPECT_DOUBLE_EQ(idle_seconds(), c.expected) << c.ticks;
    }
}

// ---- macOS ----

namespace {

// Whole argv lists used as FakeRunner prefixes. Because the script is the third element, each
// prefix matches only its own osascript call.
const std::vector<std::string> MAC_APP = {"osascript", "-e", _MAC_APP_SCRIPT};
const std::vector<std::string> MAC_TITLE = {"osascript", "-e", _MAC_TITLE_SCRIPT};

} // namespace

TEST(MacForeground, ScriptsAreExactlyTheDocumentedOnes) {
    EXPECT_STREQ(_MAC_APP_SCRIPT, "tell application \"System Events\" to get {name, unix id} of first application "
                                  "process whose frontmost is true");
    EXPECT_STREQ(_MAC_TITLE_SCRIPT,
                 "tell application \"System Events\" to tell (first application process whose frontmost is true) "
                 "to try\n  return name of first window\non error\n  return \"\"\nend try");
}

TEST(MacForeground, ParsesRecordedOutput) {
    struct Case {
        const char* name;
        std::optional<RunResult> app; // absent: osascript fails
        std::optional<std::string> ps;
        std::optional<std::string> title;
        ForegroundSample expected;
        std::vector<std::vector<std::string>> calls;
    };
    auto ran = [](std::string out) {
        RunResult r;
        r.started = true;
        r.exit_code = 0;
        r.output = std::move(out);
        return std::optional<RunResult>(r);
    };
    const std::string safari = "/Applications/Safari.app/Contents/MacOS/Safari";
    // The app script's output is split at its first comma into a name and a pid. "Acme, Inc.
    // Viewer, 77" therefore sends "Inc. Viewer" to ps as the pid, and with no comma, as in
    // "Finder", ps is skipped. When osascript fails, times out or gives a blank name, the sample
    // is empty and no other command runs.
    Case cases[] = {
        {"app, path and title",
         ran("Safari, 412\n"),
         safari + "\n",
         "Apple \u2013 Start\n",
         {"Safari", safari, "Apple \u2013 Start"},
         {MAC_APP, {"ps", "-p", "412", "-o", "comm="}, MAC_TITLE}},
        {"a comma in the name: the rest is taken for the id",
         ran("Acme, Inc. Viewer, 77\n"),
         std::nullopt,
         "Report\n",
         {"Acme", "", "Report"},
         {MAC_APP, {"ps", "-p", "Inc. Viewer", "-o", "comm="}, MAC_TITLE}},
        {"no process id", ran("Finder\n"), safari, "\n", {"Finder", "", ""}, {MAC_APP, MAC_TITLE}},
        {"ps fails",
         ran("Notes, 90\n"),
         std::nullopt,
         std::nullopt,
         {"Notes", "", ""},
         {MAC_APP, {"ps", "-p", "90", "-o", "comm="}, MAC_TITLE}},
        {"osascript fails", std::nullopt, safari, "x", {}, {MAC_APP}},
        {"osascript runs past its time-out", timed_out(), safari, "x", {}, {MAC_APP}},
        {"no name", ran(" , 5\n"), safari, "x", {}, {MAC_APP}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        ScopedRunner scoped(fake);
        ScopedSystemName mac("Darwin");
        // Every command gets an answer, because an unscripted one would succeed with empty output.
        // An absent answer is scripted as exit code 1.
        if (c.app)
            fake.answer(MAC_APP, *c.app);
        else
            fake.answer(MAC_APP, 1, "");
        if (c.ps)
            fake.answer({"ps"}, 0, *c.ps);
        else
            fake.answer({"ps"}, 1, "");
        if (c.title)
            fake.answer(MAC_TITLE, 0, *c.title);
        else
            fake.answer(MAC_TITLE, 1, "");

        EXPECT_EQ(foreground(), c.expected);
        EXPECT_EQ(fake.argvs(), c.calls);
        // osascript calls must use a 2 s time-out and ps calls 1 s, and every call must capture
        // output.
        std::map<std::string, std::chrono::milliseconds> timeouts = {{"osascript", 2000ms}, {"ps", 1000ms}};
        for (const auto& call : fake.calls()) {
            EXPECT_EQ(call.options.output, Output::Capture);
            EXPECT_EQ(call.options.timeout, timeouts[call.argv[0]]) << call.argv[0];
        }
    }
}

// The HIDIdleTime value is divided by 1e9, so 1500000000 gives 1.5. The first line holding
// HIDIdleTime wins even when it is the HIDIdleTimeDelta line, so the recorded block gives 2.5, not
// 7. A missing line, a non-number or a failed ioreg each give 0.
TEST(MacIdle, ReadsTheFirstHidIdleTimeLine) {
    const std::string recorded = "+-o Root  <class IORegistryEntry, id 0x100000100, retain 12>\n"
                                 "  +-o IOHIDSystem  <class IOHIDSystem, id 0x100000329, registered>\n"
                                 "    {\n"
                                 "      \"HIDIdleTimeDelta\" = 2500000000\n"
                                 "      \"HIDIdleTime\" = 7000000000\n"
                                 "    }\n";
    struct Case {
        const char* name;
        std::optional<std::string> output; // absent: ioreg fails
        double expected;
    } cases[] = {
        {"recorded", "  | |   \"HIDIdleTime\" = 1500000000\n", 1.5},
        {"first matching line wins", recorded, 2.5},
        {"no such line", "+-o Root\n", 0},
        {"not a number", "\"HIDIdleTime\" = <data>\n", 0},
        {"ioreg fails", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        FakeRunner fake;
        ScopedRunner scoped(fake);
        ScopedSystemName mac("Darwin");
        if (c.output)
            fake.answer({"ioreg"}, 0, *c.output);
        else
            fake.fail_to_start({"ioreg"});
        EXPECT_DOUBLE_EQ(idle_seconds(), c.expected) << c.name;
        ASSERT_EQ(fake.calls().size(), 1u);
        EXPECT_EQ(fake.calls()[0].argv, (std::vector<std::string>{"ioreg", "-c", "IOHIDSystem"}));
        // ioreg runs once per sample, with these arguments and a 2 s time-out.
        EXPECT_EQ(fake.calls()[0].options.timeout, 2000ms);
    }
}

// ---- X11 ----

namespace {

// ACTIVE asks the root window for the active window, and props_of asks one window for its title
// and pid.
const std::vector<std::string> ACTIVE = {"xprop", "-root", "_NET_ACTIVE_WINDOW"};

std::vector<std::string> props_of(const std::string& id) {
    return {"xprop", "-id", id, "WM_NAME", "_NET_WM_PID"};
}

} // namespace

class X11Foreground : public WithHome {
protected:
    // A temporary directory used as the process table and passed to _foreground_x11 in place of
    // /proc.
    TempDir proc;
    FakeRunner fake;
    ScopedRunner scoped{fake};

    void SetUp() override {
        WithHome::SetUp();
        // With WAYLAND_DISPLAY unset the X11 path runs; the Wayland test sets the variable itself.
        env.unset("WAYLAND_DISPLAY");
        // A process table with one process whose executable is visible, one whose link is not and one gone.
        fs::create_directories(proc / "4242");
        // The link target need not exist: the link text becomes the path and its last component
        // becomes the app name.
        fs::create_symlink("/usr/lib/mailer/mailer-bin", proc / "4242/exe");
        fs::create_directories(proc / "77");
        // Process 77 has a comm file and no exe link, and pid 99999 has no directory at all.
        write_text(proc / "77/comm", "bash\n");
    }
};

TEST_F(X11Foreground, ParsesRecordedOutput) {
    const std::string active = "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x3a00007\n";
    struct Case {
        const char* name;
        std::optional<std::string> root; // absent: xprop fails
        std::optional<std::string> props;
        ForegroundSample expected;
        bool asks_window;
    } cases[] = {
        {"name from the executable link",
         active,
         "WM_NAME(UTF8_STRING) = \"(3) Inbox - Mail\"\n_NET_WM_PID(CARDINAL) = 4242\n",
         {"mailer-bin", "/usr/lib/mailer/mailer-bin", "(3) Inbox - Mail"},
         true},
        {"name from comm when the link cannot be read",
         active,
         "WM_NAME(STRING) = \"user@host: ~\"\n_NET_WM_PID(CARDINAL) = 77\n",
         {"bash", "", "user@host: ~"},
         true},
        {"process gone", active, "WM_NAME(STRING) = \"t\"\n_NET_WM_PID(CARDINAL) = 99999\n", {"", "", "t"}, true},
        {"window without _NET_WM_PID",
         active,
         "WM_NAME(STRING) = \"xterm\"\n_NET_WM_PID:  not found.\n",
         {"", "", "xterm"},
         true},
        {"window without WM_NAME",
         active,
         "WM_NAME:  not found.\n_NET_WM_PID(CARDINAL) = 4242\n",
         {"mailer-bin", "/usr/lib/mailer/mailer-bin", ""},
         true},
        {"title holding = and escaped quotes",
         active,
         "WM_NAME(STRING) = \"a = b, say \\\"hi\\\" now\"\n_NET_WM_PID(CARDINAL) = 4242\n",
         {"mailer-bin", "/usr/lib/mailer/mailer-bin", "a = b, say \\\"hi\\\" now"},
         true},
        {"a process id that is no number is not made a path",
         active,
         "WM_NAME(STRING) = \"t\"\n_NET_WM_PID(CARDINAL) = ../4242\n",
         {"", "", "t"},
         true},
        {"window properties unreadable", active, std::nullopt, {}, true},
        {"no active window", "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x0\n", "", {}, false},
        {"no window manager", "_NET_ACTIVE_WINDOW:  not found.\n", "", {}, false},
        {"xprop fails", std::nullopt, "", {}, false},
    };
    // Each case installs its own FakeRunner. The id from the root's answer, 0x3a00007, goes to
    // props_of, while a 0x0 id or a missing property stops after the first call. The title is the
    // text inside the outer quotes, with escapes kept as they are. A pid that is no number, such
    // as "../4242", yields no app or path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner local;
        ScopedRunner scoped_local(local);
        if (c.root)
            local.answer(ACTIVE, 0, *c.root);
        else
            local.answer(ACTIVE, 1, "");
        // fail_to_start makes the property read fail outright, rather than exit with an error
        // code.
        if (c.props)
            local.answer({"xprop", "-id"}, 0, *c.props);
        else
            local.fail_to_start({"xprop", "-id"});

        EXPECT_EQ(_foreground_x11(proc.path()), c.expected);
        auto expected_calls = c.asks_window ? std::vector<std::vector<std::string>>{ACTIVE, props_of("0x3a00007")}
                                            : std::vector<std::vector<std::string>>{ACTIVE};
        EXPECT_EQ(local.argvs(), expected_calls);
        for (const auto& call : local.calls())
            EXPECT_EQ(call.options.timeout, 1000ms);
    }
}

TEST_F(X11Foreground, WaylandNoticeOncePerProcessAndNoSample) {
    // Resets the once-per-process notice, so this test sees it logged whatever ran before.
    _forget_wayland_notice();
    env.set("WAYLAND_DISPLAY", "wayland-0");
    fake.answer(ACTIVE, 0, "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x3a00007\n");
    fake.answer({"xprop", "-id"}, 0, "WM_NAME(STRING) = \"t\"\n_NET_WM_PID(CARDINAL) = 4242\n");

    // With WAYLAND_DISPLAY set, foreground() gives an empty sample twice and runs no command, even
    // though answers are scripted.
    EXPECT_EQ(foreground(), ForegroundSample{});
    EXPECT_EQ(foreground(), ForegroundSample{});
    EXPECT_TRUE(fake.calls().empty());
    std::string log = log_text();
    size_t first = log.find("] Wayland: per-app sampling unsupported (compositor gate)\n");
    ASSERT_NE(first, std::string::npos) << log;
    // The notice's own "Wayland" sits two characters after first, so a search from first + 10 can
    // find only a later mention.
    EXPECT_EQ(log.find("Wayland", first + 10), std::string::npos) << log;

    // An empty variable is no Wayland session.
    env.set("WAYLAND_DISPLAY", "");
    // An empty WAYLAND_DISPLAY lets the scripted xprop answers through, so pid 4242 gives
    // mailer-bin.
    EXPECT_EQ(_foreground_x11(proc.path()).app, "mailer-bin");
}

// xprintidle output is in milliseconds, so "1234" gives 1.234 s. A non-zero exit, a time-out, a
// non-number, empty output or a program that cannot start each give 0. The program is run once
// with a 1 s time-out.
TEST(X11Idle, MillisecondsFromXprintidle) {
    struct Case {
        const char* name;
        std::optional<RunResult> result; // absent: not installed
        double expected;
    };
    auto out = [](int rc, std::string text) {
        RunResult r;
        r.started = true;
        r.exit_code = rc;
        r.output = std::move(text);
        return std::optional<RunResult>(r);
    };
    Case cases[] = {
        {"recorded", out(0, "1234\n"), 1.234},
        {"empty", out(0, "\n"), 0},
        {"not a number", out(0, "couldn't open display\n"), 0},
        {"fails", out(1, "5000\n"), 0},
        {"time-out", timed_out(), 0},
        {"not installed", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        FakeRunner fake;
        ScopedRunner scoped(fake);
        ScopedSystemName linux_name("Linux");
        if (c.result)
            fake.answer({"xprintidle"}, *c.result);
        else
            fake.fail_to_start({"xprintidle"});
        EXPECT_DOUBLE_EQ(idle_seconds(), c.expected) << c.name;
        ASSERT_EQ(fake.calls().size(), 1u);
        EXPECT_EQ(fake.calls()[0].argv, std::vector<std::string>{"xprintidle"});
        EXPECT_EQ(fake.calls()[0].options.timeout, 1000ms);
    }
}

// ---- Reporter token file ----

using ReporterTokenFile = WithHome;

// The token is written with no trailing line end and is readable by its owner only (mode 0600).
TEST_F(ReporterTokenFile, SavedOwnerOnlyWithoutLineEndAndReadBackTrimmed) {
    const std::string token(64, 'a');
    EXPECT_EQ(reporter_token_path(), data_dir() / "reporter_token");
    save_reporter_token(token);
    EXPECT_EQ(read_text(data_dir() / "reporter_token"), token);
    struct stat st {};
    ASSERT_EQ(::stat(reporter_token_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_reporter_token(), token);

    // A file that someone widened is narrowed when replaced.
    ::chmod(reporter_token_path().c_str(), 0644);
    save_reporter_token("b" + token.substr(1));
    ASSERT_EQ(::stat(reporter_token_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_reporter_token(), "b" + token.substr(1));

    // Reading trims surrounding whitespace, so "  abc \r\n" gives "abc", and empty or
    // whitespace-only content reads as no token.
    struct Case {
        std::string content;
        std::optional<std::string> token;
    } cases[] = {
        {"abc\n", "abc"}, {"  abc \r\n", "abc"}, {"\n", std::nullopt}, {"", std::nullopt}, {" \t ", std::nullopt},
    };
    for (const auto& c : cases) {
        write_text(reporter_token_path(), c.content);
        EXPECT_EQ(read_reporter_token(), c.token) << '"' << c.content << '"';
    }
}

// Clearing removes the file, and clearing a file that is already missing logs nothing.
TEST_F(ReporterTokenFile, ClearAndFailures) {
    save_reporter_token("t");
    clear_reporter_token();
    EXPECT_FALSE(fs::exists(reporter_token_path()));
    EXPECT_EQ(read_reporter_token(), std::nullopt);
    clear_reporter_token(); // missing is fine
    EXPECT_EQ(log_text(), "");

    // Something that cannot be removed or replaced: a non-empty directory in the token's place.
    fs::create_directories(reporter_token_path() / "inside");
    // With a non-empty directory where the token belongs, reading gives no token and saving
    // throws. Clearing logs the failure with the path instead of throwing.
    EXPECT_EQ(read_reporter_token(), std::nullopt);
    EXPECT_THROW(save_reporter_token("t"), std::exception);
    clear_reporter_token();
    EXPECT_NE(log_text().find("] Failed to remove the reporter token: [Errno 39] Directory not empty: '" +
                              reporter_token_path().string() + "'"),
              std::string::npos)
        << log_text();
}
