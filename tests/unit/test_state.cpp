/*
 * Tests the state helpers: the usage file (read, update, create and protect), per-system file
 * protection, the mode and paused flags in the config, and private and atomic writes. The fixture
 * points the base directory at one temporary directory and HOME at another, where failures are
 * written to notify.log. A FakeRunner records the chown, chmod and icacls commands instead of
 * running them. The readers and update_usage_file log their failures rather than throwing, while
 * set_mode and set_paused pass failures to the caller.
 */
#include "shared/atomic_file.h"
#include "shared/config.h"
#include "shared/state.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

class StateTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // HOME is captured at construction, before SetUp replaces it, so TearDown can put it back. An
    // unset HOME comes back as an empty string.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ScopedBaseDir base{dir.path()};
    FakeRunner fake;
    ScopedRunner scoped{fake};
    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    // Reads the notify.log that failures are written to, under the temporary HOME.
    std::string log() const { return read_text(home / "notify.log"); }
};

TEST_F(StateTest, ReadUsageFileReturnsWhatWasParsedOrAbsent) {
    EXPECT_FALSE(read_usage_file().has_value()); // missing
    write_text(usage_file_path(), "");
    EXPECT_FALSE(read_usage_file().has_value()); // empty
    write_text(usage_file_path(), R"({"date": "2025-03-14", "sec)");
    EXPECT_FALSE(read_usage_file().has_value()); // half-written
    // Each of the three failed reads adds exactly one log line.
    size_t lines = 0;
    for (char c : log()) lines += c == '\n';
    EXPECT_EQ(lines, 3u);
    EXPECT_NE(log().find("Unknown error happened at read_usage_file(): "), std::string::npos);
    write_text(usage_file_path(), "[1, 2]");
    // A valid JSON array is returned as parsed; no check that it is an object is made here.
    EXPECT_EQ(*read_usage_file(), ordered_json::parse("[1, 2]"));
}

TEST_F(StateTest, UpdateUsageFileWritesOneLineAndKeepsTheFileMode) {
    write_text(usage_file_path(), "{}");
    ::chmod(usage_file_path().c_str(), 0640);
    update_usage_file({"2025-03-14", 3605});
    // The record is written on one line with ", " and ": " separators. The existing 0640 mode
    // survives the rewrite.
    EXPECT_EQ(read_text(usage_file_path()), R"({"date": "2025-03-14", "seconds": 3605})");
    struct stat st{};
    ::stat(usage_file_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(StateTest, UpdateUsageFileFailureIsLogged) {
    update_usage_file({"2025-03-14", 5}, dir / "missing-dir" / "usage_file.json");
    // With an explicit path into a missing directory the failure is only logged, not thrown.
    EXPECT_NE(log().find("Failed update_usage_file.: "), std::string::npos);
}

TEST_F(StateTest, ProtectUsageFileCreatesOnlyWhenMissing) {
    ScopedSystemName linux_name("Linux");
    protect_usage_file({2025, 3, 14});
    // The file is created with zero seconds only when missing. The second call leaves the existing
    // content alone.
    EXPECT_EQ(read_text(usage_file_path()), R"({"date": "2025-03-14", "seconds": 0})");
    write_text(usage_file_path(), R"({"date": "2025-03-13", "seconds": 99})");
    protect_usage_file({2025, 3, 14});
    EXPECT_EQ(read_text(usage_file_path()), R"({"date": "2025-03-13", "seconds": 99})");
    const std::string p = usage_file_path().string();
    // Ownership and mode are applied on both calls, even when the file already existed, hence four
    // commands.
    EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"chown", "root:root", p}, {"chmod", "644", p},
                                               {"chown", "root:root", p}, {"chmod", "644", p}}));
}

// Windows removes inheritance and the Users group, grants full access to Administrator and SYSTEM,
// and grants Users read only when world-readable. Darwin uses root:wheel and other systems
// root:root, with 644 or 600 by the flag.
TEST_F(StateTest, ProtectFileArgumentListsPerSystem) {
    const fs::path file = dir / "auth.json";
    write_text(file, "{}");
    const std::string p = file.string();
    struct Case {
        std::string system;
        bool world_readable;
        std::vector<Argv> expected;
    } cases[] = {
        {"Windows",
         true,
         {{"icacls", p, "/inheritance:r"},
          {"icacls", p, "/remove:g", "Users"},
          {"icacls", p, "/grant:r", "Administrator:(F)"},
          {"icacls", p, "/grant:r", "SYSTEM:(F)"},
          {"icacls", p, "/grant:r", "Users:(R)"}}},
        {"Windows",
         false,
         {{"icacls", p, "/inheritance:r"},
          {"icacls", p, "/remove:g", "Users"},
          {"icacls", p, "/grant:r", "Administrator:(F)"},
          {"icacls", p, "/grant:r", "SYSTEM:(F)"}}},
        {"Darwin", true, {{"chown", "root:wheel", p}, {"chmod", "644", p}}},
        {"Darwin", false, {{"chown", "root:wheel", p}, {"chmod", "600", p}}},
        {"Linux", true, {{"chown", "root:root", p}, {"chmod", "644", p}}},
        {"FreeBSD", false, {{"chown", "root:root", p}, {"chmod", "600", p}}},
    };
    for (const auto& c : cases) {
        ScopedSystemName name(c.system);
        fake.clear();
        protect_file(file, c.world_readable);
        EXPECT_EQ(fake.argvs(), c.expected) << c.system << " " << c.world_readable;
        // Windows icacls output is inherited by the caller's terminal, while chown and chmod
        // output is captured.
        for (const auto& call : fake.calls())
            EXPECT_EQ(call.options.output, c.system == "Windows" ? Output::Inherit : Output::Capture);
    }
}

TEST_F(StateTest, ProtectFileOnMissingPathRunsNothingAndFailureIsLogged) {
    // A missing path runs no command at all.
    protect_file(dir / "nope.json");
    EXPECT_TRUE(fake.argvs().empty());
    write_text(dir / "x.json", "{}");
    ScopedSystemName linux_name("Linux");
    fake.fail_to_start({"chown"}, "[Errno 2] No such file or directory: 'chown'");
    protect_file(dir / "x.json");
    // When chown cannot be started, the log line names the file and carries the runner's error
    // text.
    EXPECT_NE(log().find("Failed protect_file " + (dir / "x.json").string() + ": [Errno 2]"), std::string::npos);
}

// Any read failure gives "normal" and false. paused follows JSON truthiness: 1 and the non-empty
// string "no" give true, and "" gives false.
TEST_F(StateTest, GetModeAndPausedFallBackOnAnyFailure) {
    struct Case {
        const char* content; // null: no file
        std::string mode;
        bool paused;
    } cases[] = {
        {nullptr, "normal", false},
        {"{", "normal", false},
        {"[1]", "normal", false},
        {"{}", "normal", false},
        {R"({"mode": "fullscreen", "paused": true})", "fullscreen", true},
        {R"({"paused": 1})", "normal", true},
        {R"({"paused": ""})", "normal", false},
        {R"({"paused": "no"})", "normal", true},
    };
    for (const auto& c : cases) {
        fs::remove(config_path());
        if (c.content) write_text(config_path(), c.content);
        EXPECT_EQ(get_mode(), c.mode) << (c.content ? c.content : "(none)");
        EXPECT_EQ(get_paused(), c.paused) << (c.content ? c.content : "(none)");
    }
}

// Rewrites use two-space indentation, keep key order and the non-ASCII value as written, and
// append a new key last. The 0644 mode survives. Log lines spell the flag as True and False.
TEST_F(StateTest, SetPausedAndModeRewriteWithTwoSpacesKeepingOrderAndOwnerMode) {
    write_text(config_path(), "{\n    \"mode\": \"normal\",\n    \"name\": \"Zoë\",\n    \"weekday\": {\"A\": 1}\n}");
    ::chmod(config_path().c_str(), 0644);
    set_paused(true);
    set_mode("fullscreen");
    EXPECT_EQ(read_text(config_path()),
              "{\n  \"mode\": \"fullscreen\",\n  \"name\": \"Zoë\",\n  \"weekday\": {\n    \"A\": 1\n  },\n"
              "  \"paused\": true\n}");
    struct stat st{};
    ::stat(config_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(log().find("Enforcement paused=True"), std::string::npos);
    EXPECT_NE(log().find("Mode changed to: fullscreen"), std::string::npos);
    set_paused(false);
    EXPECT_NE(log().find("Enforcement paused=False"), std::string::npos);
}

// Unlike the getters, the setters throw on a missing or broken file, and the broken file is left
// as it was.
TEST_F(StateTest, SetModeFailuresReachTheCaller) {
    EXPECT_ANY_THROW(set_mode("fullscreen")); // missing
    write_text(config_path(), "{broken");
    EXPECT_ANY_THROW(set_paused(true));
    EXPECT_EQ(read_text(config_path()), "{broken");
}

// write_private_file forces 0600 whatever mode the file had, while write_file_atomic keeps the
// mode it finds.
TEST_F(StateTest, PrivateFilesAreOwnerOnlyWhateverTheOldModeWas) {
    const fs::path secret = dir / "secret.json";
    write_text(secret, "old");
    ::chmod(secret.c_str(), 0644);
    write_private_file(secret, "new");
    struct stat st{};
    ::stat(secret.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_text(secret), "new");
    // An ordinary rewrite keeps whatever mode the file has.
    ::chmod(secret.c_str(), 0640);
    write_file_atomic(secret, "again");
    ::stat(secret.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
