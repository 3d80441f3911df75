/*
 * Tests notify, which prints each message as a timestamped line to stdout and appends the same
 * line to notify.log in HOME. The time comes from a fake clock, so expected lines are exact. The
 * fixture swaps HOME for a temporary directory and restores it afterwards. Further tests cover
 * non-UTF-8 bytes turned into '?', rotation once the file reaches LOG_MAX_BYTES with older
 * generations shifted along, a write failure reported on stdout without throwing, and whole lines
 * under concurrent calls.
 */
#include "shared/log.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
protected:
    TempDir home;
    // HOME as it was before the test, or empty if unset.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // A fixed moment, so every line's timestamp is known in advance.
    FakeClock fake{2025, 3, 14, 20, 0, 5};
    // Installs the fake clock for the fixture's lifetime. It is declared after fake because it
    // refers to it.
    ScopedClock scoped{fake};
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    fs::path log() const { return home / "notify.log"; }
};

TEST_F(LogTest, LineFormatPrintedAndAppended) {
    ::testing::internal::CaptureStdout();
    notify("shutdown time");
    notify("Zoë ✓");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[2025-03-14 20:00:05] shutdown time\n[2025-03-14 20:00:05] Zoë ✓\n");
    // The file receives exactly the bytes that were printed.
    EXPECT_EQ(read_text(log()), out);
}

TEST_F(LogTest, InvalidBytesAreReplacedNotDropped) {
    ::testing::internal::CaptureStdout();
    notify(std::string("bad \xff byte"));
    ::testing::internal::GetCapturedStdout();
    // The invalid byte becomes '?' rather than disappearing.
    EXPECT_EQ(read_text(log()), "[2025-03-14 20:00:05] bad ? byte\n");
}

TEST(AsciiFallback, ReplacesEachNonAsciiCharacterOnce) {
    // The replacement is one '?' per character, not per byte: "ë" (2 bytes), "✓" (3) and "😀" (4)
    // each become a single '?'.
    EXPECT_EQ(ascii_fallback("[t] Zoë ✓ 😀!"), "[t] Zo? ? ?!");
}

TEST_F(LogTest, RotatesAtExactlyTheLimit) {
    // Rotation happens when the existing file already has at least LOG_MAX_BYTES. One byte short,
    // the line is simply appended.
    for (auto size : {LOG_MAX_BYTES - 1, LOG_MAX_BYTES}) {
        // Each size starts from an empty directory, so a rotated file from the first round cannot
        // affect the second.
        fs::remove_all(home.path());
        fs::create_directories(home.path());
        write_text(log(), std::string(size, 'x'));
        ::testing::internal::CaptureStdout();
        notify("next");
        ::testing::internal::GetCapturedStdout();
        bool rotated = size >= LOG_MAX_BYTES;
        EXPECT_EQ(fs::exists(home / "notify.log.1"), rotated) << size;
        if (rotated) {
            // The full file moves unchanged to .1, and the new line starts a fresh log.
            EXPECT_EQ(fs::file_size(home / "notify.log.1"), LOG_MAX_BYTES);
            EXPECT_EQ(read_text(log()), "[2025-03-14 20:00:05] next\n");
        } else {
            EXPECT_EQ(fs::file_size(log()), size + std::string("[2025-03-14 20:00:05] next\n").size());
        }
    }
}

TEST_F(LogTest, GenerationsShiftAndTheOldestIsDropped) {
    write_text(log(), std::string(LOG_MAX_BYTES, 'x'));
    write_text(home / "notify.log.1", "one");
    write_text(home / "notify.log.2", "two");
    write_text(home / "notify.log.3", "three");
    // Each generation moves up one: .1 becomes .2 and .2 becomes .3, the old .3 is dropped, and
    // the current log becomes .1.
    rotate_log(log());
    EXPECT_EQ(fs::file_size(home / "notify.log.1"), LOG_MAX_BYTES);
    EXPECT_EQ(read_text(home / "notify.log.2"), "one");
    EXPECT_EQ(read_text(home / "notify.log.3"), "two");
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(LogTest, UnwritableLogIsReportedAndNeverThrows) {
    // A directory where the file should be makes opening the log fail.
    fs::create_directories(log()); // a directory where the file should be
    ::testing::internal::CaptureStdout();
    notify("still here");
    std::string out = ::testing::internal::GetCapturedStdout();
    // The line is still printed, followed by a report of the failure.
    EXPECT_NE(out.find("[2025-03-14 20:00:05] still here\n"), std::string::npos);
    EXPECT_NE(out.find("Failed to write log: "), std::string::npos);
}

TEST_F(LogTest, ConcurrentCallsNeverInterleave) {
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    // Four threads write 200 lines each, 800 in all, each thread using its own letter.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) notify(std::string(100, char('a' + t)));
        });
    for (auto& th : threads) th.join();
    ::testing::internal::GetCapturedStdout();
    std::string text = read_text(log());
    size_t lines = 0, pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) {
        ++lines;
        ++pos;
    }
    EXPECT_EQ(lines, 800u);
    for (char c = 'a'; c < 'e'; ++c)
        EXPECT_NE(text.find("] " + std::string(100, c) + "\n"), std::string::npos);
    // Every line is the timestamp prefix plus 100 letters. An exact total size means no line was
    // split, merged or lost.
    EXPECT_EQ(text.size(), 800u * std::string("[2025-03-14 20:00:05] \n").size() + 800u * 100u);
}
