/*
 * Checks the translation tables and the language lookup built on them. Every table must have
 * exactly the English keys, and each text must keep the English placeholders, the listed literals,
 * the number of line breaks, and the leading and trailing spaces and line breaks. The language
 * list must pair each code with its own name. The fixture points HOME and XDG_DATA_HOME into a
 * temporary directory, clears the locale variables and forgets the remembered language, so each
 * test starts from first use. The tests then drive the order of choice (user preference, install
 * copy, locale) and the saving of a choice, and check that success leaves the notify log empty.
 */
#include "shared/i18n.h"
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;

namespace {

// The named placeholders of a text, each as often as it occurs, in a fixed order.
std::multiset<std::string> placeholders(std::string_view text) {
    // The pattern matches a brace pair with no brace inside, so "{{x}" yields "{x}" once. The
    // result is a multiset, so "{a} {a}" counts twice and a translation that drops one occurrence
    // fails the comparison.
    static const std::regex pattern(R"(\{[^{}]*\})");
    std::multiset<std::string> found;
    // The copy is needed because std::sregex_iterator runs over std::string iterators, not
    // string_view ones.
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), pattern); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

// Collecting into a set makes the comparison ignore table order and report missing and extra keys
// in one check. The views point into the table, so the set must not outlive it.
std::set<std::string_view> keys(const StringTable& table) {
    std::set<std::string_view> out;
    for (const auto& [key, text] : table)
        out.insert(key);
    return out;
}

// Literal text that must survive translation wherever the English text has it: names of products and
// services, commands and files the user types or looks for, and answers the console setup compares with.
const char* const KEPT_AS_IS[] = {
    "Tamsel",
    "Nuvexa",
    "DE Zozur Iriruro",
    "brisvane restore-dns",
    "dns_state.json",
    "winsw restart",
    "127.0.0.1",
    "Windows",
    "(y/n)",
    "HH:MM",
    "23:00",
    "[!]",
    "example.com",
    "*.example.org",
    "re:<regex>",
    "✅",
};

// Returns the run of spaces and newlines at the start. For "\nRestart ..." that is "\n". A text
// made only of such characters comes back whole, since find_first_not_of gives npos. Tabs do not
// count.
std::string_view leading_space(std::string_view s) {
    return s.substr(0, s.find_first_not_of(" \n"));
}
// Returns what follows the last character that is not a space or newline. For "... (y/n): " that
// is " ". A text made only of spaces and newlines comes back whole instead of empty.
std::string_view trailing_space(std::string_view s) {
    size_t end = s.find_last_not_of(" \n");
    return end == std::string_view::npos ? s : s.substr(end + 1);
}

} // namespace

TEST(I18nTables, EveryLanguageIsCompleteAndKeepsPlaceholdersNamesAndLayout) {
    const StringTable& english = STRINGS.at("en");
    // Pins the size of the English table, so adding or removing a key means changing this number
    // as well.
    EXPECT_EQ(english.size(), 129u);
    EXPECT_EQ(english.at("window_title"), "Tamsel");
    EXPECT_EQ(english.at("tab_cloud"), "Nuvexa");
    EXPECT_EQ(english.at("ask_restart"), "\nRestart service to apply changes? (y/n): ");
    EXPECT_EQ(english.at("dns_blocklist_help"), "One per line. Formats: example.com | *.example.org | re:<regex>");

    // English is checked against itself too, which passes trivially and keeps the loop uniform.
    for (const auto& [lang, table] : STRINGS) {
        SCOPED_TRACE(std::string(lang));
        EXPECT_EQ(keys(table), keys(english));
        for (const auto& [key, text] : table) {
            auto en = english.find(key);
            if (en == english.end()) continue; // reported by the key comparison above
            SCOPED_TRACE(std::string(key));
            EXPECT_FALSE(text.empty());
            // Placeholders must match in kind and in count, though their order in the sentence may
            // change.
            EXPECT_EQ(placeholders(text), placeholders(en->second));
            // A literal is only required where the English text has it, found by plain substring
            // search. A translation may add literals of its own.
            for (const char* literal : KEPT_AS_IS) {
                if (en->second.find(literal) != std::string_view::npos) {
                    EXPECT_NE(text.find(literal), std::string_view::npos) << literal;
                }
            }
            // Equal line-break counts keep multi-line messages laid out as in English, for example
            // the blank line before the restart question.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
                      std::count(en->second.begin(), en->second.end(), '\n'));
            EXPECT_EQ(leading_space(text), leading_space(en->second));
            EXPECT_EQ(trailing_space(text), trailing_space(en->second));
        }
        // These two keys must equal English exactly, which is stricter than merely containing the
        // literal.
        for (const char* same : {"window_title", "tab_cloud"}) {
            if (table.contains(same)) {
                EXPECT_EQ(table.at(same), english.at(same)) << same;
            }
        }
    }
}

// English comes first, and the rest follow in order of their codes.
TEST(I18nTables, LanguagesAreListedInOrderWithTheirOwnNames) {
    std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"en", "English"},   {"ar", "العربية"},          {"de", "Deutsch"},  {"es", "Español"},    {"fr", "Français"},
        {"hi", "हिन्दी"},     {"id", "Bahasa Indonesia"}, {"it", "Italiano"}, {"ja", "日本語"},     {"ko", "한국어"},
        {"pt", "Português"}, {"ru", "Русский"},          {"tr", "Türkçe"},   {"vi", "Tiếng Việt"}, {"zh", "中文"},
    };
    // Pairs of code and shown name, taken in the order SUPPORTED_LANGS gives them.
    std::vector<std::pair<std::string_view, std::string_view>> listed;
    for (const auto& lang : SUPPORTED_LANGS)
        listed.emplace_back(lang.code, lang.name);
    EXPECT_EQ(listed, expected);
    // Every language offered has a table of its own, and no table sits outside the list.
    std::vector<std::string_view> with_table;
    // Comparing with a sorted list below only passes if STRINGS yields its codes in ascending
    // order.
    for (const auto& [lang, table] : STRINGS)
        with_table.push_back(lang);
    std::vector<std::string_view> offered;
    for (const auto& lang : SUPPORTED_LANGS)
        offered.push_back(lang.code);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(with_table, offered);
    // Arabic is the only right-to-left language.
    EXPECT_EQ(RTL_LANGS, (std::set<std::string_view, std::less<>>{"ar"}));
}

// Uses a small table set of its own, so the fallback rules are tested apart from the real texts.
TEST(I18nLookup, FallsBackToEnglishThenToTheKey) {
    const StringTables strings = {
        {"en", {{"greeting", "Hello"}, {"farewell", "Goodbye"}}},
        {"de", {{"greeting", "Hallo"}}},
    };
    struct Case {
        std::string_view lang, key, expected;
    } cases[] = {
        {"de", "greeting", "Hallo"},   // the current table
        {"de", "farewell", "Goodbye"}, // missing from it: English
        {"de", "unknown", "unknown"},  // missing everywhere: the key
        {"xx", "greeting", "Hello"},   // no table for the language: English
        {"en", "unknown", "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_lookup(strings, c.lang, c.key), c.expected) << c.lang << " " << c.key;
}

// Only the names passed in are replaced, at every occurrence. A placeholder with no value, such as
// "{b}", stays as written.
TEST(I18nLookup, FillReplacesNamedPlaceholdersOnly) {
    EXPECT_EQ(fill("{minutes} min left today", {{"minutes", "42"}}), "42 min left today");
    EXPECT_EQ(fill("Update available: {latest}\nYour version: {current}", {{"current", "1.2.3"}, {"latest", "2.0"}}),
              "Update available: 2.0\nYour version: 1.2.3");
    EXPECT_EQ(fill("{a} {b} {a} {{x}", {{"a", "1"}}), "1 {b} 1 {{x}");
}

class I18nTest : public ::testing::Test {
protected:
    TempDir dir;
    // These paths depend on dir, and members initialize in declaration order. That order lets base
    // take install after it is computed.
    fs::path install = dir / "install";
    fs::path xdg = dir / "xdg";
    fs::path user_prefs = xdg / "brisvane" / "prefs.json";
    // Makes install the base directory for the test's lifetime. The install copy of prefs.json is
    // read from there.
    ScopedBaseDir base{install};
    // The tests run as on Linux, where the user data directory is found under XDG_DATA_HOME. The
    // first-use case checks this.
    ScopedSystemName linux_name{"Linux"};
    // Holds each variable's value from before the first change, or nullopt if it was unset, so
    // TearDown can put it back.
    std::map<std::string, std::optional<std::string>> saved_env;

    void set_env(const std::string& name, const std::optional<std::string>& value) {
        // Only the first change to a name records the old value. Later calls in a case loop
        // therefore cannot overwrite the original with a test value.
        if (!saved_env.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_env[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    void SetUp() override {
        fs::create_directories(install);
        set_env("HOME", dir.path().string());
        set_env("XDG_DATA_HOME", xdg.string());
        // The host's locale must not leak into the language choice, so all three variables start
        // unset.
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
            set_env(var, std::nullopt);
        // Drops the remembered language, so the next get_lang resolves it again from files and
        // environment.
        _forget_lang();
    }
    void TearDown() override {
        // Forgetting again keeps this test's language from carrying into the next test.
        _forget_lang();
        for (const auto& [name, value] : saved_env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // HOME points at dir, so the log lands here. An empty string means nothing was logged.
    std::string log() const { return fs::exists(dir / "notify.log") ? read_text(dir / "notify.log") : ""; }
};

TEST_F(I18nTest, FirstUseChoosesSavedPreferenceThenInstallCopyThenLocale) {
    struct Case {
        const char* what;
        std::optional<std::string> user_prefs, install_prefs, lc_all, lang_env;
        std::string expected;
    } cases[] = {
        {"user preference wins", R"({"lang": "de"})", R"({"lang": "fr"})", "ja_JP", {}, "de"},
        {"a code with no table is English", R"({"lang": "xx"})", R"({"lang": "fr"})", "ja_JP", {}, "en"},
        {"empty lang falls through to the install copy", R"({"lang": ""})", R"({"lang": "fr"})", "ja_JP", {}, "fr"},
        {"then to the locale", R"({"lang": ""})", R"({"lang": ""})", "ja_JP.UTF-8", {}, "ja"},
        {"malformed user file is skipped", "{\"lang\": ", R"({"lang": "it"})", {}, {}, "it"},
        {"non-string lang is skipped", R"({"lang": 5})", {}, "ko_KR", {}, "ko"},
        {"a file that is no object is skipped", R"(["de"])", {}, "tr_TR", {}, "tr"},
        {"old Indonesian code", {}, {}, "in_ID", {}, "id"},
        {"region is ignored", {}, {}, "pt_BR.UTF-8", {}, "pt"},
        {"dash separator", {}, {}, "de-DE", {}, "de"},
        {"upper-case language part", {}, {}, "ZH_cn", {}, "zh"},
        {"C locale", {}, {}, "C", {}, "en"},
        {"C with encoding", {}, {}, "C.UTF-8", {}, "en"},
        {"POSIX locale", {}, {}, "POSIX", {}, "en"},
        {"unsupported language", {}, {}, "sv_SE", {}, "en"},
        {"no locale at all", {}, {}, {}, {}, "en"},
        {"LANG when LC_ALL is unset", {}, {}, {}, "vi_VN.UTF-8", "vi"},
        {"LC_ALL before LANG", {}, {}, "ru_RU", "es_ES", "ru"},
        {"empty LC_ALL is unset", {}, {}, "", "hi_IN", "hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both preference files are removed each round, so a file from the previous case cannot
        // decide this one.
        fs::remove_all(xdg);
        fs::remove(install / "prefs.json");
        if (c.user_prefs) {
            fs::create_directories(user_prefs.parent_path());
            write_text(user_prefs, *c.user_prefs);
        }
        if (c.install_prefs) write_text(install / "prefs.json", *c.install_prefs);
        // nullopt unsets the variable, while an empty string sets it empty. The last case shows
        // that an empty LC_ALL is passed over like an unset one.
        set_env("LC_ALL", c.lc_all);
        set_env("LANG", c.lang_env);
        // Without this, get_lang would return the language resolved in the previous round.
        _forget_lang();
        EXPECT_EQ(get_lang(), c.expected);
        // First use resolves the user data directory, which creates it.
        EXPECT_TRUE(fs::is_directory(xdg / "brisvane"));
    }
    // No case logs anything, so skipping a malformed or mistyped file is silent.
    EXPECT_EQ(log(), "");
}

TEST_F(I18nTest, SetLangIgnoresCodesWithoutATableAndTFollowsTheCurrentLanguage) {
    // Switches the current language that t reads from.
    set_lang("de");
    EXPECT_EQ(get_lang(), "de");
    EXPECT_EQ(t("tab_settings"), STRINGS.at("de").at("tab_settings"));
    EXPECT_EQ(t("window_title"), "Tamsel");
    // A code with no table and an empty code both leave the current language unchanged.
    set_lang("xx");
    set_lang("");
    EXPECT_EQ(get_lang(), "de");
    EXPECT_EQ(t("no_such_key"), "no_such_key");
    set_lang("en");
    // t returns the raw text, and placeholders are filled only by fill.
    EXPECT_EQ(t("notify_remaining"), "{minutes} min left today");
    EXPECT_EQ(fill(t("notify_remaining"), {{"minutes", "5"}}), "5 min left today");
}

TEST_F(I18nTest, IsRtlUsesTheCurrentLanguageOnlyWithoutArgument) {
    set_lang("ar");
    EXPECT_TRUE(is_rtl());
    // An empty code means the current language, so this is true while Arabic is current.
    EXPECT_TRUE(is_rtl(""));
    EXPECT_FALSE(is_rtl("en"));
    set_lang("en");
    EXPECT_FALSE(is_rtl());
    EXPECT_TRUE(is_rtl("ar"));
    EXPECT_FALSE(is_rtl("xx"));
}

// Only the lang member is rewritten. The other members keep their place and values, non-ASCII text
// stays raw UTF-8, and the one-line ", " / ": " layout is used.
TEST_F(I18nTest, SaveLangPrefKeepsOtherKeysAndWritesUtf8) {
    fs::create_directories(user_prefs.parent_path());
    write_text(user_prefs, R"({"theme": "dunkel", "lang": "en", "note": "日本語", "nested": {"a": [1, 2]}})");
    EXPECT_TRUE(save_lang_pref("ar"));
    EXPECT_EQ(get_lang(), "ar");
    EXPECT_EQ(read_text(user_prefs), R"({"theme": "dunkel", "lang": "ar", "note": "日本語", "nested": {"a": [1, 2]}})");
    // A later start reads it back.
    _forget_lang();
    EXPECT_EQ(get_lang(), "ar");
    EXPECT_EQ(log(), "");
}

TEST_F(I18nTest, SaveLangPrefCreatesTheFile) {
    // With no file yet, saving writes an object holding only lang. The directory exists because
    // first use creates it.
    EXPECT_TRUE(save_lang_pref("ko"));
    EXPECT_EQ(read_text(user_prefs), R"({"lang": "ko"})");
    EXPECT_EQ(get_lang(), "ko");
}

TEST_F(I18nTest, SaveLangPrefFailureIsLoggedLeavesTheFileAndStillSwitches) {
    fs::create_directories(user_prefs.parent_path());
    // One case is truncated JSON and the other is valid JSON that is not an object. Both must make
    // saving fail.
    for (std::string content : {"{\"lang\": \"en\"", "[\"en\"]"}) {
        SCOPED_TRACE(content);
        write_text(user_prefs, content);
        // Resetting to English each round makes the switch to French observable.
        set_lang("en");
        EXPECT_FALSE(save_lang_pref("fr"));
        // The language still switches for this run even though it could not be saved.
        EXPECT_EQ(get_lang(), "fr");
        // The file is left byte for byte as it was.
        EXPECT_EQ(read_text(user_prefs), content);
    }
    std::string text = log();
    size_t lines = std::count(text.begin(), text.end(), '\n');
    // Each failure writes exactly one log line, two in all.
    EXPECT_EQ(lines, 2u);
    // The leading "] " ties the message to the end of the log's timestamp.
    EXPECT_NE(text.find("] Failed to save language preference: "), std::string::npos);
}
