/*
 * Checks two path helpers under a faked system name: the install directory derived from an
 * executable's path, and the per-user data directory. The data directory is looked up from
 * environment variables under a temporary HOME. It is created again when missing and, on every
 * system but Windows, narrowed to owner-only permissions.
 */
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace brisvane;
using namespace brisvane::testing;

TEST(Paths, InstallDirectoryRulePerSystem) {
    {
        // On Windows the expected base is two levels above the executable, past its bin folder.
        ScopedSystemName n("Windows");
        EXPECT_EQ(base_dir_for_executable("C:/Program Files/Brisvane/bin/brisvane.exe"),
                  fs::path("C:/Program Files/Brisvane"));
    }
    // On Linux and Darwin the expected base is the executable's own directory, one level up.
    for (const char* sys : {"Linux", "Darwin"}) {
        ScopedSystemName n(sys);
        EXPECT_EQ(base_dir_for_executable("/opt/brisvane/brisvane"), fs::path("/opt/brisvane")) << sys;
    }
}

TEST(Paths, UserDataDirectoryPerSystemIsCreatedOwnerOnly) {
    TempDir home;
    std::string saved_home = std::getenv("HOME");
    // HOME points at a temporary directory, so every expected path in the table lands inside it;
    // it is put back at the end.
    setenv("HOME", home.path().c_str(), 1);
    struct Case {
        const char* system;
        const char* env_name;
        const char* env_value; // relative to home; null: unset
        fs::path expected;
    } cases[] = {
        {"Linux", "XDG_DATA_HOME", nullptr, home / ".local/share/brisvane"},
        {"Linux", "XDG_DATA_HOME", "", home / ".local/share/brisvane"},
        {"Linux", "XDG_DATA_HOME", "xdg", home / "xdg/brisvane"},
        {"Darwin", "XDG_DATA_HOME", "xdg", home / "Library/Application Support/brisvane"},
        {"Windows", "LOCALAPPDATA", nullptr, home / "AppData/Local/brisvane"},
        {"Windows", "LOCALAPPDATA", "local", home / "local/brisvane"},
    };
    for (const auto& c : cases) {
        ScopedSystemName n(c.system);
        // A non-empty value is made absolute under home, while an empty string is set as is; the
        // Linux rows show that an empty XDG_DATA_HOME acts like an unset one, and the Darwin row
        // shows it is ignored there.
        if (c.env_value) setenv(c.env_name, c.env_value[0] ? (home / c.env_value).c_str() : "", 1);
        else unsetenv(c.env_name);
        fs::create_directories(c.expected);
        ::chmod(c.expected.c_str(), 0755); // wider than it must be
        EXPECT_EQ(get_user_data_dir(), c.expected) << c.system;
        struct stat st{};
        ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
        // The directory made 0755 above is expected back as 0700 on Linux and Darwin, while on
        // Windows its mode is left alone.
        EXPECT_EQ(st.st_mode & 0777, std::string(c.system) == "Windows" ? 0755u : 0700u) << c.system;
        fs::remove_all(c.expected);
        fs::path fresh = get_user_data_dir(); // created again, missing parents included
        EXPECT_TRUE(fs::is_directory(fresh));
        // Unset so the next row starts with the variable absent instead of inheriting this row's
        // value.
        unsetenv(c.env_name);
    }
    setenv("HOME", saved_home.c_str(), 1);
}
