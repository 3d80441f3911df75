/*
 * Exercises the tray's single-instance guard on Linux and on a simulated Windows: the instance
 * key, the pid file and claim_single_instance. Each test gets its own HOME, XDG data directory and
 * TMPDIR under one temporary directory, and ScopedSystemName selects the platform branch. The
 * process tests spawn the single_instance_app helper. It appends words such as listening, show,
 * already-running, unguarded and quit to an events file, which the test polls, and teardown kills
 * any helper still running. The Windows tests install SimulatedWin32 to script the mutex answer
 * and record its calls, then read what a QLocalServer owned by the test received.
 */
#include "shared/command_runner.h"
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/fakes.h"
#include "ui/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>

#include <openssl/sha.h>

#include <csignal>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process environment, copied by environment() into each spawned tray.
extern char** environ;

namespace {

// Qt local sockets need a QCoreApplication; argc and argv are static because Qt requires them to
// stay valid for the application's lifetime.
void ensure_qt_application() {
    static int argc = 1;
    static char name[] = "component_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv); // lives as long as the process
}

// A tray that has not written anything yet reads as no lines rather than an error.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    if (!fs::exists(file)) return lines;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t count_of(const std::vector<std::string>& lines, const std::string& word) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), word));
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
public:
    // Only the first value seen for a name is saved, so setting the same name twice still restores
    // the value from before the scope.
    void set(const std::string& name, const std::string& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Names that were unset before are unset again rather than left empty.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A home, a data directory and a socket directory of its own, so that tests never meet a real tray.
class SingleInstanceTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir / "home";
    fs::path sockets = dir / "sockets";
    // The pid file sits under the XDG_DATA_HOME set in SetUp.
    fs::path pid_file = home / ".local/share/brisvane/gui.pid";
    ScopedEnv env;
    ScopedSystemName linux_name{"Linux"};

    void SetUp() override {
        ensure_qt_application();
        fs::create_directories(home);
        fs::create_directories(sockets);
        env.set("HOME", home.string());
        env.set("XDG_DATA_HOME", (home / ".local/share").string());
        env.set("TMPDIR", sockets.string()); // where the local sockets go
    }
    std::string log() const { return fs::exists(home / "notify.log") ? read_text(home / "notify.log") : ""; }
};

// The guard in real processes: the stand-in tray built from tests/programs.
class SingleInstanceProcessTest : public SingleInstanceTest {
protected:
    struct Tray {
        std::shared_ptr<ChildProcess> process;
        fs::path events;
        std::vector<std::string> lines() const { return lines_of(events); }
        // Waits up to 10 s for the word to appear on at least `times` lines.
        bool saw(const std::string& word, size_t times = 1) const {
            return wait_for([&] { return count_of(lines(), word) >= times; }, 10s);
        }
        // Returns the exit code, or nothing if the tray is still running after 10 s.
        std::optional<int> wait_exit() const {
            wait_for([&] { return process->poll().has_value(); }, 10s);
            return process->poll();
        }
    };
    std::vector<Tray> started;
    int serial = 0;

    // Kills any tray still running and then reaps it, so no helper outlives the test or keeps its
    // socket.
    void TearDown() override {
        for (const Tray& tray : started) {
            if (tray.process && !tray.process->poll()) {
                ::kill(tray.process->pid(), SIGKILL);
                tray.wait_exit();
            }
        }
    }

    // This process's environment (HOME, XDG_DATA_HOME, TMPDIR as set up) with `overrides` on top.
    static std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
        std::vector<std::string> out;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // The name is the text before the first '='; overridden names are dropped here and
            // appended with their new values below.
            if (!overrides.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
        }
        for (const auto& [name, value] : overrides)
            out.push_back(name + "=" + value);
        return out;
    }

    Tray start(const std::string& scope, const std::map<std::string, std::string>& overrides = {}) {
        Tray tray;
        // A serial number gives each tray its own events file.
        tray.events = dir / ("events-" + std::to_string(++serial));
        std::vector<std::string> argv = {std::string(BRISVANE_TEST_PROGRAMS_DIR) + "/single_instance_app", "--events",
                                         tray.events.string(), "--scope", scope};
        std::string error;
        tray.process = system_runner().spawn(argv, SpawnOptions{environment(overrides)}, error);
        // EXPECT lets the test go on with a null process; it is still recorded, and TearDown skips
        // it.
        EXPECT_NE(tray.process, nullptr) << error;
        started.push_back(tray);
        return tray;
    }

    // Starts a tray that must become the running one.
    Tray start_running(const std::string& scope) {
        Tray tray = start(scope);
        EXPECT_TRUE(tray.saw("listening")) << ::testing::PrintToString(tray.lines());
        return tray;
    }

    // A second launch, run to its end: its exit code and what it recorded.
    std::pair<std::optional<int>, std::vector<std::string>> launch_again(const std::string& scope) {
        // Used for a launch expected to exit by itself; rc is empty if it has not exited within 10
        // s.
        Tray tray = start(scope);
        auto rc = tray.wait_exit();
        return {rc, tray.lines()};
    }

    std::string pid_text() const { return fs::exists(pid_file) ? read_text(pid_file) : ""; }
};

} // namespace

TEST_F(SingleInstanceTest, KeyIsLoginAndScopeHashed) {
    // SHA-1 of the text; the first 16 hex digits (8 bytes) follow the "brisvane-gui-" prefix.
    auto sha1_prefix = [](const std::string& text) {
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        char hex[2 * SHA_DIGEST_LENGTH + 1];
        for (int i = 0; i < SHA_DIGEST_LENGTH; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        return "brisvane-gui-" + std::string(hex, 16);
    };
    // The login of the effective user, joined to the scope with "|".
    std::string login = ::getpwuid(::geteuid())->pw_name;
    EXPECT_EQ(_instance_key("work profile"), sha1_prefix(login + "|work profile"));
    {
        ScopedBaseDir base("/opt/brisvane");
        EXPECT_EQ(_instance_key(), sha1_prefix(login + "|/opt/brisvane"));
        // An empty scope falls back to the install directory, the same as the default.
        EXPECT_EQ(_instance_key(""), _instance_key());
    }
    {
        // Another copy of the application is another instance; bytes that are not UTF-8 are hashed as "?".
        ScopedBaseDir base("/opt/\xff"
                           "copy");
        EXPECT_EQ(_instance_key(), sha1_prefix(login + "|/opt/?copy"));
    }
}

TEST_F(SingleInstanceTest, PidFileHoldsTheProcessIdWithoutLineEnd) {
    _write_pid_file();
    // The process id in decimal with nothing after it.
    EXPECT_EQ(read_text(pid_file), std::to_string(::getpid()));
    _remove_pid_file();
    EXPECT_FALSE(fs::exists(pid_file));
    _remove_pid_file(); // a missing file is fine
    EXPECT_EQ(log(), "");

    // The data directory cannot be created: logged, and the tray runs on.
    write_text(home / "blocker", "");
    // blocker is a regular file, so a data directory beneath it cannot be created.
    env.set("XDG_DATA_HOME", (home / "blocker").string());
    _write_pid_file();
    EXPECT_NE(log().find("] single-instance: could not write pid file: "), std::string::npos) << log();
    _remove_pid_file();
}

TEST_F(SingleInstanceProcessTest, SecondLaunchIsHandedToTheRunningTray) {
    Tray first = start_running("desk");
    EXPECT_EQ(pid_text(), std::to_string(first.process->pid()));

    // The second launch records only already-running and exits 0, and the running tray records one
    // "show" per such launch.
    auto [rc, lines] = launch_again("desk");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"already-running"});
    EXPECT_TRUE(first.saw("show"));
    auto [rc2, lines2] = launch_again("desk");
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(lines2, std::vector<std::string>{"already-running"});
    EXPECT_TRUE(first.saw("show", 2));

    // A normal end closes the server and removes the pid file, and the next launch becomes the running tray.
    ::kill(first.process->pid(), SIGTERM);
    // SIGTERM counts as a normal end: exit code 0 with quit as the last word.
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(first.lines().back(), "quit");
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_FALSE(fs::exists(sockets / _instance_key("desk")));
    Tray next = start_running("desk");
    EXPECT_EQ(pid_text(), std::to_string(next.process->pid()));
}

TEST_F(SingleInstanceProcessTest, SocketLeftByAKilledTrayDoesNotStopTheNext) {
    Tray crashed = start_running("desk");
    ::kill(crashed.process->pid(), SIGKILL);
    crashed.wait_exit();
    // SIGKILL gives the tray no chance to clean up, so both its socket file and its pid file stay
    // behind.
    ASSERT_TRUE(fs::exists(sockets / _instance_key("desk")));
    ASSERT_TRUE(fs::exists(pid_file));

    // The next tray still listens and rewrites the pid file, so a socket that nobody answers does
    // not count as a running tray.
    Tray next = start_running("desk");
    EXPECT_EQ(pid_text(), std::to_string(next.process->pid()));
    auto [rc, lines] = launch_again("desk");
    EXPECT_EQ(lines, std::vector<std::string>{"already-running"});
    EXPECT_TRUE(next.saw("show"));
}

TEST_F(SingleInstanceProcessTest, AnotherScopeHasATrayOfItsOwn) {
    // Another scope gives another key, so both trays listen side by side.
    Tray first = start_running("install-a");
    Tray other = start_running("install-b");
    auto [rc, lines] = launch_again("install-b");
    EXPECT_EQ(lines, std::vector<std::string>{"already-running"});
    EXPECT_TRUE(other.saw("show"));
    // A launch for install-b reaches only its own tray.
    EXPECT_EQ(count_of(first.lines(), "show"), 0u);
}

TEST_F(SingleInstanceProcessTest, ListenFailureStartsUnguardedWithoutPidFile) {
    // Something that is no socket and cannot be removed sits on the key's name.
    fs::create_directories(sockets / _instance_key("desk") / "inside");
    Tray first = start("desk");
    EXPECT_TRUE(first.saw("unguarded")) << ::testing::PrintToString(first.lines());
    EXPECT_FALSE(first.process->poll().has_value());
    // An unguarded tray writes no pid file but keeps running.
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_NE(log().find("] single-instance: listen failed ("), std::string::npos) << log();
    EXPECT_NE(log().find("); the tray will not answer a second launch\n"), std::string::npos) << log();

    // A later launch cannot find it and starts a second tray.
    Tray second = start("desk");
    EXPECT_TRUE(second.saw("unguarded"));
    EXPECT_FALSE(first.process->poll().has_value());
}

TEST_F(SingleInstanceTest, AnotherUsersServerOnTheKeyIsNotTakenForThisUsersTray) {
    // Making a server run as another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    fs::path path = sockets / _instance_key("desk");
    // The directories are opened up so that the other user can reach the socket directory and bind
    // in it; 01777 also sets the sticky bit.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(sockets, fs::perms(01777));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // After fork only system calls are used in the child, since other threads' locks may be held
    // in the copied process.
    pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // Only system calls from here on: a server of the user "nobody" on this user's key.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Binds and listens at the path of this user's key.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(2);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    // Kills and reaps the other user's server on every way out of the test, including a failed
    // ASSERT.
    struct KillAtEnd {
        pid_t pid;
        ~KillAtEnd() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } kill_at_end{squatter};
    ::close(ready[1]);
    char byte = 0;
    // The parent closed its write end, so if the child exits before writing, read returns 0
    // instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's server did not start";
    ::close(ready[0]);

    // The claim ends listening as the first tray, so a server owned by another user on the key is
    // not taken for this user's tray.
    InstanceClaim claim = claim_single_instance("desk");
    EXPECT_FALSE(claim.already_running);
    ASSERT_NE(claim.server, nullptr);
    EXPECT_TRUE(claim.server->isListening());
}

namespace {

// Simulated Win32: a scripted answer for the mutex, and a record of every call.
class SimulatedWin32 : public Win32InstanceApi {
public:
    // A non-null handle with error 0: the mutex was created fresh.
    MutexResult answer{reinterpret_cast<Handle>(0x1001), 0};
    std::optional<std::string> throw_message;
    std::function<void()> on_create; // runs inside create_mutex, e.g. to let the first tray finish starting
    std::vector<std::string> mutex_names;
    std::vector<Handle> closed;
    std::vector<unsigned long> foreground_pids;

    // The name is recorded before any throw, so failed attempts are listed too.
    MutexResult create_mutex(const std::string& name) override {
        mutex_names.push_back(name);
        // Lets a test make the binding itself fail, the "mutex unavailable" path.
        if (throw_message) throw std::runtime_error(*throw_message);
        if (on_create) on_create();
        return answer;
    }
    void close_handle(Handle handle) override { closed.push_back(handle); }
    bool allow_set_foreground_window(unsigned long pid) override {
        foreground_pids.push_back(pid);
        return true;
    }
};

// What a running tray's server received: one entry per connection with the bytes sent on it.
std::vector<std::string> received(QLocalServer& server) {
    // One string per accepted connection.
    std::vector<std::string> out;
    // Every client connected before the guard returned, so nothing more is on its way.
    while (server.hasPendingConnections() || server.waitForNewConnection(0)) {
        QLocalSocket* connection = server.nextPendingConnection();
        if (!connection) break;
        // Reads until the peer disconnects or 500 ms pass without data, then takes all buffered
        // bytes.
        while (connection->state() == QLocalSocket::ConnectedState && connection->waitForReadyRead(500)) {
        }
        out.push_back(connection->readAll().toStdString());
        delete connection;
    }
    return out;
}

class SingleInstanceWindowsTest : public SingleInstanceTest {
protected:
    ScopedSystemName windows_name{"Windows"};
    SimulatedWin32 win32;
    ScopedWin32InstanceApi scoped{win32};
    // Computed from the same default install directory as the guard, so the test's server listens
    // on the name the guard looks for.
    std::string key = _instance_key("desk");

    void write_pid(const std::string& text) { write_text(_pid_file(), text); }
};

} // namespace

TEST_F(SingleInstanceWindowsTest, FirstTrayOwnsTheMutexForItsLifetimeAndListens) {
    // The mutex list is process-wide and earlier tests may have added to it, so only the growth is
    // checked.
    auto before = _instance_mutexes().size();
    InstanceClaim claim = claim_single_instance("desk");
    EXPECT_FALSE(claim.already_running);
    ASSERT_NE(claim.server, nullptr);
    EXPECT_TRUE(claim.server->isListening());
    // The mutex name is the key in the "Local\\" namespace.
    EXPECT_EQ(win32.mutex_names, std::vector<std::string>{"Local\\" + key});
    // The handle is not closed; it stays in _instance_mutexes for the tray's lifetime.
    EXPECT_TRUE(win32.closed.empty());
    ASSERT_EQ(_instance_mutexes().size(), before + 1);
    EXPECT_EQ(_instance_mutexes().back(), win32.answer.handle);
    EXPECT_TRUE(win32.foreground_pids.empty());
    EXPECT_EQ(log(), "");
}

TEST_F(SingleInstanceWindowsTest, RunningTrayIsProbedThenAskedToShowWithTheForegroundHandedOver) {
    QLocalServer running;
    ASSERT_TRUE(running.listen(QString::fromStdString(key)));
    // The pid the guard hands the foreground to comes from this file.
    write_pid("4242");

    InstanceClaim claim = claim_single_instance("desk");
    EXPECT_TRUE(claim.already_running);
    EXPECT_EQ(claim.server, nullptr);
    EXPECT_TRUE(win32.mutex_names.empty()); // the probe answered, so no lock was needed
    // The running tray's pid, read from the pid file, is passed to allow_set_foreground_window.
    EXPECT_EQ(win32.foreground_pids, std::vector<unsigned long>{4242});
    // Two connections: the silent probe, then the request.
    EXPECT_EQ(received(running), (std::vector<std::string>{"", "show"}));
}

TEST_F(SingleInstanceWindowsTest, MutexThatAlreadyExistsMeansRunningEvenWhenTheProbeFailed) {
    // The first tray holds the mutex but was still starting when probed; it listens by the time it is asked.
    QLocalServer running;
    // The error code says the mutex already existed.
    win32.answer = {reinterpret_cast<Win32InstanceApi::Handle>(0x2002), _ERROR_ALREADY_EXISTS};
    // The probe ran before create_mutex and found nothing; the server starts listening inside the
    // call, so the "show" request that follows can connect.
    win32.on_create = [&] { ASSERT_TRUE(running.listen(QString::fromStdString(key))); };
    write_pid("777");
    auto before = _instance_mutexes().size();

    InstanceClaim claim = claim_single_instance("desk");
    EXPECT_TRUE(claim.already_running);
    EXPECT_EQ(claim.server, nullptr);
    // A mutex owned by another tray is closed at once and not kept.
    EXPECT_EQ(win32.closed, std::vector<Win32InstanceApi::Handle>{win32.answer.handle});
    EXPECT_EQ(_instance_mutexes().size(), before);
    EXPECT_EQ(win32.foreground_pids, std::vector<unsigned long>{777});
    // Only one connection: the probe failed earlier and never connected.
    EXPECT_EQ(received(running), std::vector<std::string>{"show"});
}

TEST_F(SingleInstanceWindowsTest, ForegroundHandOverIsSkippedWithoutAUsablePidFile) {
    QLocalServer running;
    ASSERT_TRUE(running.listen(QString::fromStdString(key)));
    // No file, text that is not a number, and an empty file each skip the foreground call, while
    // the show request is still sent.
    for (std::optional<std::string> content :
         {std::optional<std::string>{}, std::optional<std::string>{"12ab"}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(content.value_or("(no file)"));
        if (content) write_pid(*content);
        EXPECT_TRUE(claim_single_instance("desk").already_running);
        EXPECT_EQ(received(running), (std::vector<std::string>{"", "show"}));
    }
    EXPECT_TRUE(win32.foreground_pids.empty());
}

TEST_F(SingleInstanceWindowsTest, MutexThatCannotBeHadNeverStopsTheTray) {
    struct Case {
        const char* scope;
        Win32InstanceApi::MutexResult answer;
        std::optional<std::string> throws;
        std::string logged;
    } cases[] = {
        {"no handle", {nullptr, 5}, {}, "] single-instance: CreateMutexW failed (error 5); starting anyway\n"},
        {"binding unavailable",
         {},
         "no kernel32",
         "] single-instance: mutex unavailable (no kernel32); starting anyway\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        win32.answer = c.answer;
        win32.throw_message = c.throws;
        auto before = _instance_mutexes().size();
        // Each case uses its own scope, so it claims a key of its own.
        InstanceClaim claim = claim_single_instance(c.scope);
        EXPECT_FALSE(claim.already_running);
        ASSERT_NE(claim.server, nullptr);
        // The tray still listens as the first instance, but no mutex is kept.
        EXPECT_TRUE(claim.server->isListening());
        EXPECT_EQ(_instance_mutexes().size(), before);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
}
