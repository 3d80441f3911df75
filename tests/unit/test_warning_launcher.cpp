/*
 * Tests launch_warning_screen and its session-finding helpers on Linux, macOS and Windows. The
 * Linux tests script loginctl answers and create X sockets and authority files under a temporary
 * root named in WarningLaunchContext. They then check the chosen session, the spawned argv and the
 * environment passed along. The macOS tests script the console-user query and check whether the
 * warning goes through launchctl and sudo or starts directly. The Windows tests swap the session
 * API for FakeWin32, which records each call and tracks open handles and environment blocks to
 * prove everything is released on both success and failure.
 */
#include "enforcement/warning_launcher.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

// Quotes and a comma, so each launcher must pass the reason as one argument, unaltered.
const std::string REASON = R"(say "stop", now)";

// The exact command every launcher must end with: this executable, the "warning" subcommand and
// the reason.
Argv warning_command() {
    return {executable_path().string(), "warning", "--reason", REASON};
}

// Takes the first vector by value, so the caller's prefix stays unchanged.
Argv concat(Argv a, const Argv& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Matching "NAME=" at the start avoids hits on longer names sharing the prefix. A second match
// fails the test, which is how a replaced variable is told apart from a duplicated one. An absent
// name gives nullopt.
std::optional<std::string> env_value(const std::vector<std::string>& env, const std::string& name) {
    std::optional<std::string> found;
    for (const auto& e : env) {
        if (e.rfind(name + "=", 0) == 0) {
            EXPECT_FALSE(found.has_value()) << name << " appears twice";
            found = e.substr(name.size() + 1);
        }
    }
    return found;
}

// Saves and restores the variables a test changes in this process's own environment.
class EnvGuard {
public:
    // Stores each variable's value, or its absence, so the destructor can restore it or unset it.
    // As a fixture member, it restores after every test.
    explicit EnvGuard(std::vector<std::string> names) {
        for (auto& n : names) {
            const char* v = std::getenv(n.c_str());
            saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    ~EnvGuard() {
        for (auto& [n, v] : saved_) {
            if (v)
                setenv(n.c_str(), v->c_str(), 1);
            else
                unsetenv(n.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Recorded `loginctl` answers: the session list and, per session, its Type and Active properties.
struct Session {
    // id as printed in the session list; type and active as the two show-session queries answer
    // them.
    std::string id, type, active;
};

class LinuxLauncherTest : public ::testing::Test {
protected:
    ScopedSystemName linux_name{"Linux"};
    FakeRunner fake;
    ScopedRunner scoped{fake};
    TempDir root;
    EnvGuard env_guard{{"XAUTHORITY", "DISPLAY", "BRISVANE_TEST_MARKER"}};
    WarningLaunchContext ctx;

    void SetUp() override {
        // With XAUTHORITY unset, any authority value in a result must come from the file search.
        unsetenv("XAUTHORITY"); // as under the service manager
        ctx.as_root = false;
        fs::create_directories(root / "x11");
        fs::create_directories(root / "run");
        ctx.x11_socket_dir = root / "x11";
        ctx.run_user_dir = root / "run";
        ctx.home_root = root / "home";
        // Only alice resolves, with uid 1000 and a home under the temporary root. Every other user
        // gets nullopt, which sends the authority search to home_root.
        ctx.find_account = [this](const std::string& user) -> std::optional<UserAccount> {
            if (user == "alice") return UserAccount{1000, root / "alice-home"};
            return std::nullopt;
        };
    }

    // Registers the session list and, for each given session, its Type and Active answers on the
    // fixture's runner.
    void sessions(const std::string& list, const std::vector<Session>& props) {
        fake.answer({"loginctl", "list-sessions", "--no-legend"}, 0, list);
        for (const auto& s : props) {
            fake.answer({"loginctl", "show-session", s.id, "-p", "Type", "--value"}, 0, s.type + "\n");
            fake.answer({"loginctl", "show-session", s.id, "-p", "Active", "--value"}, 0, s.active + "\n");
        }
    }

    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        write_text(path, "");
    }

    // The last command recorded, which is the spawn when one happened; empty when nothing ran.
    Argv spawned() const {
        auto all = fake.argvs();
        return all.empty() ? Argv{} : all.back();
    }
};

// Debian 12's loginctl: SESSION UID USER SEAT TTY, right-aligned, with a greeter session first.
const std::string TWO_SESSIONS = "     c1  117 Debian-gdm seat0 tty1\n"
                                 "      3 1000 alice      seat0 tty2\n";

} // namespace

// Sessions are read in list order. The first whose Type is x11 or wayland and whose Active is
// "yes" wins, and its user comes from the third column. So an inactive greeter listed first is
// passed over, and an active one wins. Lines with fewer than three fields, such as "garbage" and
// "5 1001", are skipped. A tty session never counts.
TEST_F(LinuxLauncherTest, PicksTheFirstActiveGraphicalSessionInTheToolsOrder) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<Session> props;
        std::optional<std::string> user; // absent: no session
        std::string type;
    };
    const std::vector<Case> cases = {
        {"greeter inactive, user on wayland",
         TWO_SESSIONS,
         {{"c1", "x11", "no"}, {"3", "wayland", "yes"}},
         "alice",
         "wayland"},
        {"both active: the first wins",
         TWO_SESSIONS,
         {{"c1", "x11", "yes"}, {"3", "wayland", "yes"}},
         "Debian-gdm",
         "x11"},
        {"text console only", "      4 1000 alice seat0 tty3\n", {{"4", "tty", "yes"}}, std::nullopt, ""},
        {"inactive graphical only", TWO_SESSIONS, {{"c1", "x11", "no"}, {"3", "wayland", "no"}}, std::nullopt, ""},
        {"short lines are skipped", "garbage\n5 1001\n      7 1000 alice\n", {{"7", "x11", "yes"}}, "alice", "x11"},
        {"no sessions at all", "", {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner_for_case;
        ScopedRunner scoped_case(runner_for_case);
        runner_for_case.answer({"loginctl", "list-sessions", "--no-legend"}, 0, c.list);
        for (const auto& s : c.props) {
            runner_for_case.answer({"loginctl", "show-session", s.id, "-p", "Type", "--value"}, 0, s.type + "\n");
            runner_for_case.answer({"loginctl", "show-session", s.id, "-p", "Active", "--value"}, 0, s.active + "\n");
        }
        ::testing::internal::CaptureStdout();
        auto session = _get_active_session(ctx);
        auto child = launch_warning_screen(REASON, ctx);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (!c.user) {
            EXPECT_FALSE(session.has_value());
            EXPECT_EQ(child, nullptr);
            EXPECT_EQ(out, "No active GUI session.\n");
            // spawn_options() lists processes launched through the runner. Empty proves no warning
            // was started.
            EXPECT_TRUE(runner_for_case.spawn_options().empty());
            continue;
        }
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->user, *c.user);
        EXPECT_EQ(session->type, c.type);
        EXPECT_NE(child, nullptr);
        EXPECT_EQ(out, "");
        // Every tool call is captured and bounded by the 5-second time-out.
        for (const auto& call : runner_for_case.calls()) {
            // The spawned warning is not a lookup, so only loginctl calls are held to capture and
            // the 5000 ms timeout.
            if (call.argv[0] != "loginctl") continue;
            EXPECT_EQ(call.options.output, Output::Capture);
            EXPECT_EQ(call.options.timeout, std::chrono::milliseconds(5000));
        }
    }
}

// A non-root launch spawns the warning command directly, with a copy of this process's environment
// plus the session values. These are the runtime dir under run_user_dir for the uid, a bus socket
// inside it, and DISPLAY from the first X socket ("X0" sorts before "X1", giving ":0"). They also
// include the Qt platform list and the xauth_* file found in the runtime dir.
TEST_F(LinuxLauncherTest, NonRootLaunchRunsTheWarningWithTheSessionEnvironment) {
    ctx.as_root = false;
    setenv("BRISVANE_TEST_MARKER", "kept", 1);
    setenv("DISPLAY", ":99", 1);
    touch(root / "x11" / "X1");
    touch(root / "x11" / "X0");
    touch(root / "run" / "1000" / "xauth_Ab12Cd");
    sessions(TWO_SESSIONS, {{"c1", "x11", "no"}, {"3", "wayland", "yes"}});

    auto child = launch_warning_screen(REASON, ctx);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(spawned(), warning_command());
    ASSERT_EQ(fake.spawn_options().size(), 1u);
    const auto env = fake.spawn_options()[0].environment.value();
    const std::string run = (root / "run" / "1000").string();
    EXPECT_EQ(env_value(env, "XDG_RUNTIME_DIR"), run);
    EXPECT_EQ(env_value(env, "DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + run + "/bus");
    EXPECT_EQ(env_value(env, "DISPLAY"), ":0"); // the service's own DISPLAY is replaced, not duplicated
    EXPECT_EQ(env_value(env, "QT_QPA_PLATFORM"), "wayland;xcb");
    EXPECT_EQ(env_value(env, "XAUTHORITY"), run + "/xauth_Ab12Cd");
    EXPECT_EQ(env_value(env, "BRISVANE_TEST_MARKER"), "kept"); // a copy of the service's environment
}

// With no authority file, the session carries no XAUTHORITY. The root launch then passes
// "XAUTHORITY=" with an empty value to env under sudo. "X1" sorts before "X10", so DISPLAY is
// ":1". The Qt platform list is the same for this x11 session.
TEST_F(LinuxLauncherTest, WithoutAnAuthorityFileTheSessionHasNoneAndTheRootLaunchPassesItEmpty) {
    touch(root / "x11" / "X10");
    touch(root / "x11" / "X1");
    sessions(TWO_SESSIONS, {{"c1", "x11", "no"}, {"3", "x11", "yes"}});

    auto session = _get_active_session(ctx);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->uid, 1000);
    EXPECT_FALSE(env_value(session->env, "XAUTHORITY").has_value());

    ctx.as_root = true;
    auto child = launch_warning_screen(REASON, ctx);
    ASSERT_NE(child, nullptr);
    const std::string run = (root / "run" / "1000").string();
    EXPECT_EQ(spawned(), concat({"sudo", "-u", "alice", "env", "DISPLAY=:1", "XAUTHORITY=", "XDG_RUNTIME_DIR=" + run,
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + run + "/bus", "QT_QPA_PLATFORM=wayland;xcb"},
                                warning_command()));
    // sudo gets the service's own environment; the session's travels in the arguments.
    EXPECT_FALSE(fake.spawn_options().back().environment.has_value());
}

// With no X socket directory entries, DISPLAY falls back to ":0". The gdm authority file comes
// right after "sudo -u alice env DISPLAY=…" in the argv, which is why positions 4 and 5 are
// checked.
TEST_F(LinuxLauncherTest, RootLaunchPassesTheFoundAuthorityFile) {
    ctx.as_root = true;
    touch(root / "run" / "1000" / "gdm" / "Xauthority");
    sessions(TWO_SESSIONS, {{"c1", "x11", "no"}, {"3", "wayland", "yes"}});
    ASSERT_NE(launch_warning_screen(REASON, ctx), nullptr);
    const Argv argv = spawned();
    ASSERT_GE(argv.size(), 6u);
    EXPECT_EQ(argv[4], "DISPLAY=:0"); // no X socket at all
    EXPECT_EQ(argv[5], "XAUTHORITY=" + (root / "run" / "1000" / "gdm" / "Xauthority").string());
}

// A sudo that cannot start is raised as WarningLaunchError carrying the start error text. The
// inner catch checks that text and rethrows, so EXPECT_THROW still sees the type.
TEST_F(LinuxLauncherTest, RootLaunchThatCannotStartSudoReachesTheCaller) {
    ctx.as_root = true;
    sessions(TWO_SESSIONS, {{"c1", "x11", "no"}, {"3", "wayland", "yes"}});
    fake.fail_to_start({"sudo"}, "[Errno 2] No such file or directory: 'sudo'");
    EXPECT_THROW(
        {
            try {
                launch_warning_screen(REASON, ctx);
            } catch (const WarningLaunchError& e) {
                EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'sudo'");
                throw;
            }
        },
        WarningLaunchError);
}

// Each lookup failure is printed as "Session detection error: …", followed by "No active GUI
// session.". Nothing is spawned.
TEST_F(LinuxLauncherTest, LookupFailuresArePrintedAndGiveNoSession) {
    struct Case {
        const char* name;
        std::function<void(FakeRunner&)> script;
        std::string printed;
    };
    // A started call that timed out. Its error text ends the printed message after the quoted
    // command line.
    RunResult timed_out;
    timed_out.started = true;
    timed_out.timed_out = true;
    timed_out.error = "timed out after 5000 ms";
    const std::vector<Case> cases = {
        {"loginctl missing",
         [](FakeRunner& f) { f.fail_to_start({"loginctl"}, "[Errno 2] No such file or directory: 'loginctl'"); },
         "Session detection error: [Errno 2] No such file or directory: 'loginctl'\n"},
        {"show-session hangs",
         [&](FakeRunner& f) {
             f.answer({"loginctl", "list-sessions", "--no-legend"}, 0, TWO_SESSIONS);
             // The two-word prefix answers every show-session query. The first one asked is c1's
             // Type, which is why the message names it.
             f.answer({"loginctl", "show-session"}, timed_out);
         },
         "Session detection error: Command 'loginctl show-session c1 -p Type --value' timed out after 5000 ms\n"},
        {"user id not a number",
         [](FakeRunner& f) {
             // Columns swapped, so the uid column holds "alice" and parsing it as a number fails.
             f.answer({"loginctl", "list-sessions", "--no-legend"}, 0, "3 alice 1000 seat0 tty2\n");
             f.answer({"loginctl", "show-session", "3", "-p", "Type", "--value"}, 0, "x11\n");
             f.answer({"loginctl", "show-session", "3", "-p", "Active", "--value"}, 0, "yes\n");
         },
         "Session detection error: invalid user id: 'alice'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner_for_case;
        ScopedRunner scoped_case(runner_for_case);
        c.script(runner_for_case);
        ::testing::internal::CaptureStdout();
        auto child = launch_warning_screen(REASON, ctx);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed + "No active GUI session.\n");
        EXPECT_EQ(child, nullptr);
        EXPECT_TRUE(runner_for_case.spawn_options().empty());
    }
}

// The display is the number after "X" in the first X-prefixed name in plain string order. "X10"
// sorts before "X2", so that case gives ":10". Names not starting with X are ignored. An empty or
// missing directory gives ":0".
TEST_F(LinuxLauncherTest, DisplayIsTheFirstXSocketInTextOrder) {
    struct Case {
        std::vector<std::string> entries;
        std::string display;
    };
    const std::vector<Case> cases = {
        {{"X0", "X1"}, ":0"},
        {{"X1", "X10"}, ":1"},
        {{"X2", "X10"}, ":10"},
        {{"X1024"}, ":1024"},
        {{"foo", ".hidden", "X3"}, ":3"},
        {{}, ":0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& e : c.entries)
            touch(dir / e);
        EXPECT_EQ(_find_xwayland_display(dir.path()), c.display) << ::testing::PrintToString(c.entries);
    }
    EXPECT_EQ(_find_xwayland_display(root / "no-such-dir"), ":0");
}

// Candidates are tried in a fixed order: gdm/Xauthority, then .mutter-Xwaylandauth.*, then
// xauth_*, all in the runtime dir, then .Xauthority in the home from find_account. The first
// present wins. Files that only resemble the patterns, such as a bare "Xauthority" or "xauth",
// give "".
TEST_F(LinuxLauncherTest, AuthorityFileFollowsThePatternsInOrder) {
    const fs::path run = root / "run" / "1000";
    const fs::path gdm = run / "gdm" / "Xauthority";
    const fs::path mutter = run / ".mutter-Xwaylandauth.Q1W2E3";
    const fs::path xauth = run / "xauth_ZxCvBn";
    const fs::path home_auth = root / "alice-home" / ".Xauthority";
    struct Case {
        std::vector<fs::path> present;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {{gdm, mutter, xauth, home_auth}, gdm},
        {{mutter, xauth, home_auth}, mutter},
        {{xauth, home_auth}, xauth},
        {{home_auth}, home_auth},
        {{run / "Xauthority", run / "xauth"}, ""},
    };
    for (const auto& c : cases) {
        // Both trees are removed per case, so only the listed files exist.
        fs::remove_all(run);
        fs::remove_all(root / "alice-home");
        for (const auto& p : c.present)
            touch(p);
        EXPECT_EQ(_find_xwayland_auth("1000", "alice", ctx), c.expected.string())
            << ::testing::PrintToString(c.present);
    }
    // A user the account database does not know is looked for under the home root.
    fs::remove_all(run);
    // bob is unknown to find_account, so his home is taken as home_root/bob.
    touch(root / "home" / "bob" / ".Xauthority");
    EXPECT_EQ(_find_xwayland_auth("1001", "bob", ctx), (root / "home" / "bob" / ".Xauthority").string());
}

namespace {

// alice resolves to uid 501. root resolves so that a console owned by root can be recognised.
class MacLauncherTest : public ::testing::Test {
protected:
    ScopedSystemName darwin{"Darwin"};
    FakeRunner fake;
    ScopedRunner scoped{fake};
    WarningLaunchContext ctx;
    void SetUp() override {
        ctx.find_account = [](const std::string& user) -> std::optional<UserAccount> {
            if (user == "alice") return UserAccount{501, "/Users/alice"};
            if (user == "root") return UserAccount{0, "/var/root"};
            return std::nullopt;
        };
    }
};

} // namespace

// As root, the console owner comes from stat. An ordinary user gets "launchctl asuser <uid> sudo
// -u <user>" in front of the command. root or a blank answer launches directly. A non-root service
// skips stat entirely. An unknown user, or a launchctl that cannot start, prints an error and
// falls back to a direct launch. In the launchctl case the failed attempt stays in the record
// before the direct spawn.
TEST_F(MacLauncherTest, LaunchesAsTheConsoleUserOrElseDirectly) {
    const Argv as_alice = concat({"launchctl", "asuser", "501", "sudo", "-u", "alice"}, warning_command());
    struct Case {
        const char* name;
        bool as_root;
        std::optional<std::string> console; // absent: stat is not run
        bool launchctl_missing;
        Argv launched;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"console user", true, "alice\n", false, as_alice, ""},
        {"login window", true, "root\n", false, warning_command(), ""},
        {"nobody at the console", true, "\n", false, warning_command(), ""},
        {"service not root", false, std::nullopt, false, warning_command(), ""},
        {"unknown console user", true, "ghost\n", false, warning_command(),
         "macOS session detection error: getpwnam(): name not found: 'ghost'\n"},
        {"launchctl missing", true, "alice\n", true, warning_command(),
         "macOS session detection error: [Errno 2] No such file or directory: 'launchctl'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner_for_case;
        ScopedRunner scoped_case(runner_for_case);
        // The bare "stat" prefix answers the full "stat -f %Su /dev/console" call checked below.
        if (c.console) runner_for_case.answer({"stat"}, 0, *c.console);
        if (c.launchctl_missing)
            runner_for_case.fail_to_start({"launchctl"}, "[Errno 2] No such file or directory: 'launchctl'");
        ctx.as_root = c.as_root;
        ::testing::internal::CaptureStdout();
        auto child = launch_warning_screen(REASON, ctx);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_NE(child, nullptr);
        auto argvs = runner_for_case.argvs();
        ASSERT_FALSE(argvs.empty());
        EXPECT_EQ(argvs.back(), c.launched);
        if (c.console)
            EXPECT_EQ(argvs.front(), (Argv{"stat", "-f", "%Su", "/dev/console"}));
        else
            EXPECT_EQ(argvs.size(), 1u);
        // No macOS launch sets an environment; each child gets the service's own.
        EXPECT_FALSE(runner_for_case.spawn_options().back().environment.has_value());
    }
}

// With no wrapper to fall back from, a direct launch that cannot start is raised as
// WarningLaunchError.
TEST_F(MacLauncherTest, ADirectLaunchThatCannotStartReachesTheCaller) {
    ctx.as_root = false;
    fake.fail_to_start({executable_path().string()}, "[Errno 13] Permission denied");
    EXPECT_THROW(launch_warning_screen(REASON, ctx), WarningLaunchError);
}

namespace {

// A simulated Windows: hands out numbered handles, records every call, and fails the calls it is told to.
class FakeWin32 : public Win32SessionApi {
public:
    // A listed call returns its code instead of succeeding.
    std::map<std::string, std::uint32_t> failures; // call name -> error code
    std::vector<std::string> calls;
    // make_handle adds to this set and close_handle removes from it. A handle left over is a leak,
    // and a second close fails the test.
    std::set<Handle> open;
    // Tracked like open, but for environment blocks.
    std::set<void*> live_environments;
    std::uint32_t queried_session = 0;
    struct Duplicate {
        Handle token;
        std::uint32_t access;
        int level, type;
    };
    std::optional<Duplicate> duplicated;
    std::optional<bool> environment_inherit;
    std::optional<ProcessStart> started;
    // The values most recently handed out, so tests can compare them with what the launcher passed
    // on.
    Handle user_token = nullptr, primary_token = nullptr, process = nullptr, thread = nullptr;
    void* environment = nullptr;

    std::uint32_t active_console_session_id() override {
        calls.push_back("WTSGetActiveConsoleSessionId");
        // A fixed session id, so queried_session shows the launcher forwarded it unchanged.
        return 7;
    }
    std::uint32_t query_user_token(std::uint32_t session_id, Handle& token) override {
        calls.push_back("WTSQueryUserToken");
        queried_session = session_id;
        // On a configured failure, the call and its argument are still recorded, but no token is
        // handed out.
        if (auto err = fail("WTSQueryUserToken")) return err;
        token = user_token = make_handle();
        return 0;
    }
    std::uint32_t duplicate_token(Handle token, std::uint32_t access, int level, int type, Handle& out) override {
        calls.push_back("DuplicateTokenEx");
        duplicated = Duplicate{token, access, level, type};
        if (auto err = fail("DuplicateTokenEx")) return err;
        out = primary_token = make_handle();
        return 0;
    }
    std::uint32_t create_environment_block(Handle, bool inherit, void*& block) override {
        calls.push_back("CreateEnvironmentBlock");
        environment_inherit = inherit;
        if (auto err = fail("CreateEnvironmentBlock")) return err;
        // Drawn from the same counter as handles, so every block value differs from the ones
        // before it.
        block = environment = reinterpret_cast<void*>(0xE000 + next_++);
        live_environments.insert(block);
        return 0;
    }
    void destroy_environment_block(void* block) override {
        calls.push_back("DestroyEnvironmentBlock");
        // erase returns 1 only for a live block, which catches double destruction or destroying a
        // block never made.
        EXPECT_EQ(live_environments.erase(block), 1u) << "environment block destroyed twice or never made";
    }
    std::uint32_t create_process_as_user(const ProcessStart& start, ProcessInformation& info) override {
        calls.push_back("CreateProcessAsUserW");
        started = start;
        if (auto err = fail("CreateProcessAsUserW")) return err;
        info.process = process = make_handle();
        info.thread = thread = make_handle();
        info.pid = 4242;
        return 0;
    }
    void close_handle(Handle h) override {
        calls.push_back("CloseHandle");
        EXPECT_EQ(open.erase(h), 1u) << "handle closed twice or never opened";
    }
    // Codes 5 and 1314 get fixed texts; any other code reads "Error N", which produces "[WinError
    // 2] Error 2" below.
    std::string error_text(std::uint32_t code) override {
        return code == 5      ? "Access is denied."
               : code == 1314 ? "A required privilege is not held by the client."
                              : "Error " + std::to_string(code);
    }
    // Hands the process handle to a FakeWin32Child, so its release is tracked in open.
    std::unique_ptr<ChildProcess> adopt_process(Handle h, std::uint32_t pid) override;

private:
    // Shared by handles and environment blocks; starts at 1 for each FakeWin32.
    int next_ = 1;
    Handle make_handle() {
        Handle h = reinterpret_cast<Handle>(static_cast<std::uintptr_t>(0x100 + next_++));
        open.insert(h);
        return h;
    }
    // 0 means no failure is configured, which the callers above treat as success.
    std::uint32_t fail(const std::string& call) {
        auto it = failures.find(call);
        return it == failures.end() ? 0 : it->second;
    }
};

// A child that never exits (poll gives nullopt) and closes its adopted handle when destroyed, so
// dropping it empties open.
class FakeWin32Child : public ChildProcess {
public:
    FakeWin32Child(FakeWin32& api, Win32SessionApi::Handle h, std::uint32_t pid) : api_(api), h_(h), pid_(pid) {}
    ~FakeWin32Child() override { api_.close_handle(h_); }
    std::optional<int> poll() override { return std::nullopt; }
    int pid() const override { return static_cast<int>(pid_); }

private:
    FakeWin32& api_;
    Win32SessionApi::Handle h_;
    std::uint32_t pid_;
};

std::unique_ptr<ChildProcess> FakeWin32::adopt_process(Handle h, std::uint32_t pid) {
    return std::make_unique<FakeWin32Child>(*this, h, pid);
}

// ctx.win32 points at the fake, so no real system calls are made. HOME is a temporary directory
// that EnvGuard restores, so log() reads only this test's log.
class WindowsLauncherTest : public ::testing::Test {
protected:
    ScopedSystemName windows{"Windows"};
    FakeRunner fake;
    ScopedRunner scoped{fake};
    FakeWin32 win32;
    WarningLaunchContext ctx;
    TempDir home;
    EnvGuard env_guard{{"HOME"}};
    void SetUp() override {
        ctx.win32 = &win32;
        setenv("HOME", home.path().c_str(), 1);
    }
    std::string log() const { return read_text(home / "notify.log"); }
};

} // namespace

// The success path runs in this order. The console session's user token is duplicated with pinned
// values and closed right away. An environment block is made without inheritance. The process
// starts on that desktop with the primary token and the command line from windows_command_line.
// The two remaining handles are then closed and the block destroyed. Only the process handle stays
// open, owned by child. Nothing goes through the runner and nothing is logged.
TEST_F(WindowsLauncherTest, StartsTheWarningAsTheConsoleUserAndReleasesEveryResource) {
    auto child = launch_warning_screen(REASON, ctx);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->pid(), 4242);
    EXPECT_EQ(win32.queried_session, 7u);
    ASSERT_TRUE(win32.duplicated.has_value());
    EXPECT_EQ(win32.duplicated->token, win32.user_token);
    EXPECT_EQ(win32.duplicated->access, 0x10000000u);
    EXPECT_EQ(win32.duplicated->level, 2);
    EXPECT_EQ(win32.duplicated->type, 1);
    EXPECT_EQ(win32.environment_inherit, false);
    ASSERT_TRUE(win32.started.has_value());
    EXPECT_EQ(win32.started->token, win32.primary_token);
    EXPECT_EQ(win32.started->command_line, windows_command_line(warning_command()));
    EXPECT_EQ(win32.started->creation_flags, 0x400u);
    EXPECT_EQ(win32.started->environment, win32.environment);
    EXPECT_EQ(win32.started->desktop, "winsta0\\default");
    EXPECT_EQ(win32.calls,
              (std::vector<std::string>{"WTSGetActiveConsoleSessionId", "WTSQueryUserToken", "DuplicateTokenEx",
                                        "CloseHandle", "CreateEnvironmentBlock", "CreateProcessAsUserW", "CloseHandle",
                                        "DestroyEnvironmentBlock", "CloseHandle"}));
    // Only the process handle stays open, held by the returned handle until it is dropped.
    EXPECT_EQ(win32.open, (std::set<Win32SessionApi::Handle>{win32.process}));
    EXPECT_TRUE(win32.live_environments.empty());
    // Dropping the child closes the last handle.
    child.reset();
    EXPECT_TRUE(win32.open.empty());
    EXPECT_TRUE(fake.argvs().empty());
    EXPECT_EQ(log(), "");
}

// Error 1314 from the token query falls back to an ordinary spawn of the warning command in this
// process's own session, with the inherited environment. No further Win32 calls are made and
// nothing is logged.
TEST_F(WindowsLauncherTest, WithoutSystemPrivilegeTheWarningStartsInTheOwnSession) {
    win32.failures["WTSQueryUserToken"] = 1314;
    auto child = launch_warning_screen(REASON, ctx);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(fake.argvs(), std::vector<Argv>{warning_command()});
    EXPECT_FALSE(fake.spawn_options()[0].environment.has_value());
    EXPECT_EQ(win32.calls, (std::vector<std::string>{"WTSGetActiveConsoleSessionId", "WTSQueryUserToken"}));
    EXPECT_EQ(log(), "");
}

// Each failure returns null, leaks nothing and logs "Windows warning launch failed: " followed by
// "[WinError code] text" from error_text. When the own-session fallback cannot start, the spawn
// error text is logged instead. Error 5 on the token query is a failure here, unlike 1314.
TEST_F(WindowsLauncherTest, FailuresAreLoggedGiveNothingAndLeakNothing) {
    struct Case {
        const char* name;
        std::map<std::string, std::uint32_t> failures;
        bool spawn_fails;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no user token", {{"WTSQueryUserToken", 5}}, false, "[WinError 5] Access is denied."},
        {"no primary token", {{"DuplicateTokenEx", 5}}, false, "[WinError 5] Access is denied."},
        {"process not created", {{"CreateProcessAsUserW", 2}}, false, "[WinError 2] Error 2"},
        {"own-session fallback cannot start", {{"WTSQueryUserToken", 1314}}, true, "[Errno 2] No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case, so open and live_environments reflect this case only.
        FakeWin32 api;
        api.failures = c.failures;
        ctx.win32 = &api;
        FakeRunner runner_for_case;
        ScopedRunner scoped_case(runner_for_case);
        if (c.spawn_fails) runner_for_case.fail_to_start({executable_path().string()}, "[Errno 2] No such file");
        // The log is emptied so the search finds this case's line.
        write_text(home / "notify.log", "");
        EXPECT_EQ(launch_warning_screen(REASON, ctx), nullptr);
        EXPECT_NE(log().find("] Windows warning launch failed: " + c.logged + "\n"), std::string::npos) << log();
        EXPECT_TRUE(api.open.empty());
        EXPECT_TRUE(api.live_environments.empty());
    }
    // An environment block that cannot be made is not checked: the launch goes on without one.
    FakeWin32 api;
    // A missing environment block does not stop the launch; the process starts with a null
    // environment.
    api.failures["CreateEnvironmentBlock"] = 5;
    ctx.win32 = &api;
    auto child = launch_warning_screen(REASON, ctx);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(api.started->environment, nullptr);
}

#ifndef _WIN32
// With no Win32 binding in the context, off Windows the launch returns null and logs the failure
// text checked below.
TEST_F(WindowsLauncherTest, OffWindowsTheSystemBindingReportsAFailure) {
    ctx.win32 = nullptr;
    EXPECT_EQ(launch_warning_screen(REASON, ctx), nullptr);
    EXPECT_NE(log().find("Windows warning launch failed: [WinError 120] This function is not supported on this "
                         "system.\n"),
              std::string::npos)
        << log();
}
#endif
