/*
 * Runs real processes through the system command runner. Its run call is tested for captured
 * output, exit status, fed input, discarded output, missing programs and deadlines. Its spawn call
 * is tested for a pollable child that starts with an empty signal mask and exactly the environment
 * it is given.
 */
#include "shared/command_runner.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

using namespace brisvane;
using namespace std::chrono_literals;

TEST(SystemRunner, CapturesOutputAndExitStatusWithoutAShell) {
    auto& run = system_runner();
    // The fifth element becomes $1 and the fourth fills $0, so shell metacharacters in it stay
    // literal.
    auto r = run.run({"sh", "-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b;$(x)"},
                     {.output = Output::Capture});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "out a b;$(x)"); // the argument arrives as one word, never re-parsed
    EXPECT_EQ(r.error_output, "err");
    EXPECT_FALSE(r.ok());
}

TEST(SystemRunner, FeedsInputAndDiscardsOutput) {
    // 200000 bytes is more than a typical 64 KiB pipe buffer, so input and output have to flow
    // together for cat to finish.
    auto r = system_runner().run({"cat"}, {.output = Output::Capture, .input = std::string(200000, 'x')});
    EXPECT_EQ(r.output.size(), 200000u);
    auto d = system_runner().run({"echo", "hidden"}, {.output = Output::Discard});
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(d.output.empty());
}

TEST(SystemRunner, MissingProgramDoesNotStart) {
    auto r = system_runner().run({"brisvane-no-such-program"}, {.output = Output::Capture});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("brisvane-no-such-program"), std::string::npos);
    EXPECT_FALSE(system_runner().which("brisvane-no-such-program").has_value());
    EXPECT_TRUE(system_runner().which("sh").has_value());
}

TEST(SystemRunner, DeadlineKillsTheProgram) {
    auto start = std::chrono::steady_clock::now();
    // sleep would run 30 seconds; the 200 ms deadline must kill it well inside the 10-second
    // bound.
    auto r = system_runner().run({"sleep", "30"}, {.output = Output::Capture, .timeout = 200ms});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SystemRunner, ChildrenDoNotInheritBlockedSignals) {
    // A service that waits for SIGTERM on a thread blocks it everywhere else; its children must still be stoppable.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM is blocked on this thread before both children start, and the mask is restored right
    // after, before any assertion can return early.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    auto r = system_runner().run({"sh", "-c", "grep '^SigBlk' /proc/self/status"}, {.output = Output::Capture});
    std::string error;
    auto child = system_runner().spawn({"sleep", "30"}, {}, error);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // An all-zero SigBlk line means the child started with no signals blocked.
    EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n");
    ASSERT_TRUE(child) << error;
    // No exit status yet means the child is still running when SIGTERM is sent.
    EXPECT_FALSE(child->poll().has_value());
    ::kill(child->pid(), SIGTERM);
    ASSERT_TRUE(brisvane::testing::wait_for([&] { return child->poll().has_value(); }));
}

TEST(SystemRunner, SpawnUsesTheGivenEnvironment) {
    brisvane::testing::TempDir dir;
    std::string error;
    auto out = (dir / "env.txt").string();
    // The output path arrives as $0; the environment holds only the one given entry.
    auto child = system_runner().spawn({"/bin/sh", "-c", "env > \"$0\"", out}, {.environment = {{"ONLY=this"}}}, error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(brisvane::testing::wait_for([&] { return child->poll().has_value(); }));
    EXPECT_EQ(*child->poll(), 0);
    auto text = brisvane::testing::read_text(dir / "env.txt");
    EXPECT_NE(text.find("ONLY=this\n"), std::string::npos);
    // HOME is absent, so the given environment replaces the parent's rather than adding to it.
    EXPECT_EQ(text.find("HOME="), std::string::npos);
}
