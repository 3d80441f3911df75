/*
 * Tests the power actions shutdown_all, suspend_all and cancel_shutdown. For each system name it
 * checks the exact commands run, that they inherit output, and the lines written to the notify
 * log. A fake runner records each command and can be told to return an exit status or to fail to
 * start, while a scoped system name picks the branch. Failures are logged with the command and its
 * status and never escape the action.
 */
#include "enforcement/machine_actions.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using namespace brisvane;
using namespace brisvane::testing;
using Argv = std::vector<std::string>;

namespace {

class MachineActionsTest : public ::testing::Test {
protected:
    TempDir home;
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Serves the tests that do not install a runner of their own.
    FakeRunner fake;
    ScopedRunner scoped_runner{fake};
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    // The log's contents without timestamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(home / "notify.log"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }
};

} // namespace

TEST_F(MachineActionsTest, CommandsAndLogLinesPerSystem) {
    struct Case {
        std::string system;
        void (*action)();
        std::vector<Argv> commands;
        std::vector<std::string> log;
    } cases[] = {
        {"Windows", shutdown_all, {{"shutdown", "/s", "/t", "0"}}, {}},
        {"Darwin", shutdown_all, {{"shutdown", "-h", "now"}}, {"macOS shutdown"}},
        {"Linux", shutdown_all, {{"systemctl", "poweroff", "-i"}}, {"Linux shutdown"}},
        {"FreeBSD", shutdown_all, {{"systemctl", "poweroff", "-i"}}, {"Linux shutdown"}},
        {"Windows",
         suspend_all,
         {{"powercfg", "/h", "on"}, {"rundll32.exe", "powrprof.dll,SetSuspendState", "1,1,0"}},
         {"Windows suspend"}},
        {"Darwin", suspend_all, {{"pmset", "sleepnow"}}, {"macOS suspend"}},
        {"Linux", suspend_all, {{"systemctl", "suspend", "-i"}}, {"Linux suspend"}},
        {"Windows", cancel_shutdown, {{"shutdown", "/a"}}, {"Pending shutdowns cancelled."}},
        {"Darwin", cancel_shutdown, {{"pkill", "-x", "shutdown"}}, {"Pending shutdowns cancelled."}},
        {"Linux", cancel_shutdown, {{"shutdown", "-c"}}, {"Pending shutdowns cancelled."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system + " " + (c.commands.empty() ? "" : c.commands[0][0]));
        // Emptying the log lets each case see only its own lines.
        write_text(home / "notify.log", "");
        // A fresh runner per case, installed over the fixture's one, keeps recorded commands from
        // piling up across cases.
        FakeRunner runner;
        ScopedRunner scoped(runner);
        ScopedSystemName name(c.system);
        c.action();
        EXPECT_EQ(runner.argvs(), c.commands);
        for (const auto& call : runner.calls())
            EXPECT_EQ(call.options.output, Output::Inherit);
        EXPECT_EQ(log_lines(), c.log);
    }
}

TEST_F(MachineActionsTest, FailuresAreLoggedAndSwallowed) {
    ScopedSystemName linux_name("Linux");
    // No systemd: systemctl runs but refuses.
    fake.answer({"systemctl"}, 1);
    shutdown_all();
    suspend_all();
    // Nothing pending: shutdown -c complains and exits non-zero, which is still a cancellation.
    fake.answer({"shutdown", "-c"}, 1);
    cancel_shutdown();
    // A failure line quotes the command joined by spaces and its status. A failed cancellation
    // still logs success.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "Linux shutdown",
                               "Failed shutdown_all: Command 'systemctl poweroff -i' returned non-zero exit status 1.",
                               "Linux suspend",
                               "Suspend failed: Command 'systemctl suspend -i' returned non-zero exit status 1.",
                               "Pending shutdowns cancelled.",
                           }));

    write_text(home / "notify.log", "");
    FakeRunner missing;
    ScopedRunner scoped(missing);
    // The start error text passes into the log word for word.
    missing.fail_to_start({"shutdown"}, "[Errno 2] No such file or directory: 'shutdown'");
    cancel_shutdown();
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Failed to cancel shutdown: [Errno 2] No such file or directory: 'shutdown'"}));
}

TEST_F(MachineActionsTest, WindowsSuspendStopsWhenHibernationCannotBeSwitchedOn) {
    // A system name of "Windows 10" still takes the Windows branch.
    ScopedSystemName windows("Windows 10");
    fake.answer({"powercfg"}, 1);
    suspend_all();
    // The suspend command never runs once powercfg fails.
    EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"powercfg", "/h", "on"}}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "Windows suspend",
                               "Suspend failed: Command 'powercfg /h on' returned non-zero exit status 1.",
                           }));
}
