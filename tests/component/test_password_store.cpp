/*
 * Exercises the two install-directory files that only root should read: the password record in
 * auth.json and the cloud link in device.json. ScopedBaseDir points the install directory at a
 * temporary one. HOME goes to a second temporary directory whose notify.log collects read
 * failures. Because chown and chmod are only recorded, any 0600 mode a test sees must come from
 * how the file was created. Tests check the exact text on disk, the mode, that no temporary files
 * are left, fresh reads on every call, damaged content and readers racing a writer.
 */
#include "enforcement/cloud/device_link.h"
#include "enforcement/control/password.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;

namespace {

// The root-only files of the install directory: auth.json and device.json.
class RootOnlyFiles : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    ScopedBaseDir base{dir.path()};
    FakeRunner tools; // chown and chmod are recorded, not run
    ScopedRunner scoped{tools};
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
    std::string log() const { return fs::exists(home / "notify.log") ? read_text(home / "notify.log") : ""; }
    // Masks off the file-type bits and keeps the permission, setuid, setgid and sticky bits; a
    // missing file reads as 0 because st starts zeroed.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // Lists names only, so a test can assert that the directory holds nothing but the file it
    // wrote.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out.push_back(e.path().filename());
        return out;
    }
};

} // namespace

TEST_F(RootOnlyFiles, SecretIsOneLineRootOnlyAndReadAfreshEachTime) {
    EXPECT_EQ(secret_file_path(), dir / "auth.json");
    EXPECT_FALSE(is_password_set());
    EXPECT_EQ(load_secret(), std::nullopt);
    EXPECT_EQ(log(), "") << "a missing file is not a failure";

    auto record = hash_password("pw");
    save_secret(record);
    const std::string text = read_text(dir / "auth.json");
    // One line with ", " separators, and iterations copied from the record as a bare number.
    EXPECT_EQ(text, R"({"salt": ")" + record["salt"].get<std::string>() + R"(", "hash": ")" +
                        record["hash"].get<std::string>() + R"(", "iterations": 200000})");
    EXPECT_EQ(mode_of(dir / "auth.json"), 0600u) << "root-only before any chmod runs";
    // chown runs before chmod, each with the absolute file path.
    EXPECT_EQ(tools.argvs(), (std::vector<std::vector<std::string>>{
                                 {"chown", "root:root", (dir / "auth.json").string()},
                                 {"chmod", "600", (dir / "auth.json").string()},
                             }));
    EXPECT_EQ(files(), std::vector<fs::path>{"auth.json"}) << "no temporary file left behind";
    EXPECT_TRUE(verify_password("pw", *load_secret()));

    // Replaced and removed behind our back: every read sees the file as it is now.
    save_secret(hash_password("other"));
    // The record was replaced outside the first save's view, and the password no longer verifies,
    // so nothing from the earlier read is cached.
    EXPECT_FALSE(verify_password("pw", *load_secret()));
    fs::remove(dir / "auth.json");
    EXPECT_FALSE(is_password_set());
}

TEST_F(RootOnlyFiles, AReadableOldFileDoesNotLendItsModeToTheNewContent) {
    for (const fs::path& p : {dir / "auth.json", dir / "device.json"}) {
        write_text(p, "{}");
        // Pre-existing files readable by everyone.
        fs::permissions(p, fs::perms(0644), fs::perm_options::replace);
    }
    save_secret(hash_password("pw"));
    save_device({{"token", "T"}});
    // The recorded chmod does nothing here: the mode is the one the new file was written with.
    EXPECT_EQ(mode_of(dir / "auth.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "device.json"), 0600u);
}

TEST_F(RootOnlyFiles, DamagedSecretCountsAsNoneAndIsLogged) {
    // Empty, truncated JSON, an array, a bare string and an object with a byte that is not valid
    // UTF-8 all count as no password.
    for (const char* content : {"", "{not json", "[1, 2]", "\"text\"", "{\"salt\": \"\xff\"}"}) {
        write_text(dir / "auth.json", content);
        EXPECT_FALSE(is_password_set()) << content;
    }
    EXPECT_NE(log().find("Failed to read auth file: "), std::string::npos);
    // Parsed but incomplete: set, and nothing verifies against it.
    write_text(dir / "auth.json", R"({"salt": "00"})");
    // An object that parses counts as set, even without hash or iterations.
    EXPECT_TRUE(is_password_set());
    EXPECT_FALSE(verify_password("", *load_secret()));
}

TEST_F(RootOnlyFiles, ReadersNeverSeeAHalfWrittenSecret) {
    save_secret(hash_password("first"));
    std::atomic<bool> stop{false};
    // A miss is any load_secret call that returned nothing while a record was known to be on disk.
    std::atomic<int> reads{0}, misses{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                if (!load_secret()) ++misses;
                ++reads;
            }
        });
    ordered_json records[] = {hash_password("a"), hash_password("b")};
    // 200 saves alternate between two records while both readers loop.
    for (int i = 0; i < 200; ++i)
        save_secret(records[i % 2]);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0);
    // No reader ever found the file absent or unreadable, so each save replaces the file in a
    // single step.
    EXPECT_EQ(misses.load(), 0);
}

TEST_F(RootOnlyFiles, DeviceLinkFileLayoutAndLifecycle) {
    EXPECT_EQ(device_file_path(), dir / "device.json");
    EXPECT_FALSE(is_linked());
    EXPECT_EQ(reporter_token(), std::nullopt);

    const std::string token = new_reporter_token();
    // Keys stay in insertion order on disk.
    save_device({{"token", "T"},
                 {"base_url", "https://cloud.example.org"},
                 {"device_id", 7},
                 {"name", "Zoë ✓"},
                 {"accept_remote_unlock", true},
                 {"reporter_token", token}});
    EXPECT_EQ(read_text(dir / "device.json"),
              R"({"token": "T", "base_url": "https://cloud.example.org", "device_id": 7, )"
              R"("name": "Zo\u00eb \u2713", "accept_remote_unlock": true, "reporter_token": ")" +
                  token + R"("})");
    EXPECT_EQ(mode_of(dir / "device.json"), 0600u);
    // chmod is the last recorded command of the save.
    EXPECT_EQ(tools.argvs().back(), (std::vector<std::string>{"chmod", "600", (dir / "device.json").string()}));
    EXPECT_TRUE(is_linked());
    EXPECT_EQ(load_device()->at("name"), "Zoë ✓");
    EXPECT_EQ(reporter_token(), token);

    clear_device();
    // Removing a file that is already gone logs nothing.
    clear_device(); // already gone: fine, and quiet
    EXPECT_FALSE(is_linked());
    EXPECT_EQ(log(), "");

    // A truncated file counts as unlinked and is logged.
    write_text(dir / "device.json", "{\"token\": ");
    EXPECT_FALSE(is_linked());
    EXPECT_NE(log().find("Failed to read device file: "), std::string::npos);
    write_text(dir / "device.json", R"({"token": "T"})");
    // A link file without reporter_token yields no token.
    EXPECT_EQ(reporter_token(), std::nullopt) << "a link without a reporter token";
}
