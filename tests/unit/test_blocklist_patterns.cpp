/*
 * Table-driven checks of the blocklist pattern rules. validate_pattern must report acceptance and
 * the exact reason, and normalize_pattern must trim and lower. registrable_domain keeps one label
 * below the suffix, and compile_blocklist keeps only valid entries and gives each form its own
 * meaning. Every row is checked and labelled with its input, so one failing row does not hide the
 * others.
 */
#include "enforcement/dns/compiled_blocklist.h"
#include "enforcement/dns/patterns.h"

#include <gtest/gtest.h>

using namespace brisvane;

TEST(BlocklistPatterns, ValidateGivesTheFirstApplicableReason) {
    const std::string d63(63, 'a');
    // 4 labels of 63 and a 1-character label: 4*63 + 3 dots = 255; trimmed to exactly 253 / 254 below.
    const std::string d253 = d63 + "." + d63 + "." + d63 + "." + std::string(61, 'b');
    const std::string d254 = d63 + "." + d63 + "." + d63 + "." + std::string(62, 'b');
    // 3*63 + 3 dots + 61 = 253, and one more 'b' gives 254. These assertions stop the test if that
    // arithmetic drifts, since the length-limit rows would then test nothing.
    ASSERT_EQ(d253.size(), 253u);
    ASSERT_EQ(d254.size(), 254u);
    struct Case {
        std::string pattern;
        bool accepted;
        std::string reason;
    } cases[] = {
        {"", false, "empty"},
        {" \t\n", false, "empty"},
        {"  Name.Test  ", true, ""},
        {"name.test.", false, "not a valid domain"},
        {"*.name.test.", false, "domain after '*.' is not valid"},
        {"*name.test", false, "wildcard must appear as leading '*.'"},
        {"a.*.name.test", false, "wildcard must appear as leading '*.'"},
        {"*.*.name.test", false, "only one wildcard allowed"},
        {"*.", false, "domain after '*.' is not valid"},
        {"*.localhost", false, "domain after '*.' is not valid"},
        {"localhost", false, "not a valid domain"},
        {"-a.test", false, "not a valid domain"},
        {"a-.test", false, "not a valid domain"},
        {"a..test", false, "not a valid domain"},
        {"_srv.name.test", false, "not a valid domain"},
        {"b\xC3\xBC"
         "cher.test",
         false, "not a valid domain"},
        {"xn--bcher-kva.test", true, ""},
        {d63 + ".test", true, ""},
        {std::string(64, 'a') + ".test", false, "not a valid domain"},
        {d253, true, ""},
        {d254, false, "not a valid domain"},
        {"RE:ads", false, "not a valid domain"}, // the prefix counts in lower case only
        {"re:", true, ""},
        {"re:ads", true, ""},
        {"re:[", false, "bad regex: missing terminating ] for character class"},
        {"re:(", false, "bad regex: missing closing parenthesis"},
        {"\xC2\xA0name.test\xE3\x80\x80", true, ""}, // pasted non-breaking and ideographic spaces
    };
    // Both fields are compared, so a row rejected for a different reason than listed fails even
    // when acceptance matches.
    for (const auto& c : cases) {
        auto [accepted, reason] = validate_pattern(c.pattern);
        EXPECT_EQ(accepted, c.accepted) << c.pattern;
        EXPECT_EQ(reason, c.reason) << c.pattern;
    }
}

// Non-string values, even an array holding a valid domain, are refused as "not a string", while a
// JSON string is judged like plain text.
TEST(BlocklistPatterns, ValidateRejectsConfigurationValuesThatAreNotText) {
    for (const auto& value : {nlohmann::json(42), nlohmann::json(nullptr), nlohmann::json::array({"a.test"})})
        EXPECT_EQ(validate_pattern(value), (PatternVerdict{false, "not a string"}));
    EXPECT_EQ(validate_pattern(nlohmann::json("a.test")), (PatternVerdict{true, ""}));
}

// Trimming applies to every form. Lowering stops at a lower-case "re:" prefix, whose expression
// text is kept as written.
TEST(BlocklistPatterns, NormalizeTrimsAndLowersAllButExpressions) {
    EXPECT_EQ(normalize_pattern("  Name.Test  "), "name.test");
    EXPECT_EQ(normalize_pattern("\t*.ADS.Test\n"), "*.ads.test");
    EXPECT_EQ(normalize_pattern("  re: ADS[0-9]  "), "re: ADS[0-9]"); // the expression keeps case and inner space
    EXPECT_EQ(normalize_pattern("RE:Ads"), "re:ads");                 // not an expression: lowered like a domain
}

// Per the rows, empty labels and a trailing dot are dropped and case is lowered. A name at or
// above its suffix comes back whole, and multi-label suffixes such as co.uk and com.au keep one
// label in front.
TEST(BlocklistPatterns, RegistrableDomainKeepsOneLabelBelowTheSuffix) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.b.co.uk", "b.co.uk"},
        {"b.co.uk", "b.co.uk"},
        {"co.uk", "co.uk"},
        {"x.y.z.test", "z.test"},
        {"Host.", "host"},
        {"", ""},
        {"...", ""},
        {"a..b...c.", "b.c"},
        {"x.shop.com.au", "shop.com.au"},
        {"x.co.com", "co.com"},
        {"deep.x.org.uk", "x.org.uk"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(registrable_domain(name), expected) << name;
}

// Literals block the name and its www form only. Wildcards block the bare domain and any chain of
// letter, digit or hyphen labels before it, but not underscores or empty labels. Expressions match
// caselessly from the start of the name, so "re:ads" blocks "adserver.test" but not
// "x.ads.name.test".
TEST(BlocklistPatterns, CompiledListMatchesEachFormAsDefined) {
    struct Case {
        std::string pattern;
        std::string name;
        bool blocked;
    } cases[] = {
        {"name.test", "name.test", true},
        {"name.test", "www.name.test", true},
        {"name.test", "mail.name.test", false},
        {"name.test", "xname.test", false},
        {"name.test", "a.www.name.test", false},
        {"name.test", "name.test.evil", false},
        {"Name.Test", "name.test", true},
        {"*.name.test", "name.test", true},
        {"*.name.test", "a.name.test", true},
        {"*.name.test", "a.b.name.test", true},
        {"*.name.test", "x-1.www.name.test", true},
        {"*.name.test", "xname.test", false},
        {"*.name.test", "_srv.name.test", false},
        {"*.name.test", "a._srv.name.test", false},
        {"*.name.test", ".name.test", false},
        {"*.name.test", "a..name.test", false},
        {"re:ads", "adserver.test", true},
        {"re:ads", "ads.name.test", true},
        {"re:ads", "x.ads.name.test", false},
        {"re:ADS", "adserver.test", true},
        {"re:ADS", "x.ads.name.test", false},
        {"re:^ads\\.", "ads.test", true},
        {"re:ads$", "ads.test", false},
        {"re:", "anything.test", true},
        {"re:", "", true},
        {"name.test", "", false},
        {"not a domain", "not a domain", false},
    };
    // A fresh list per row keeps patterns from affecting one another.
    for (const auto& c : cases) {
        auto list = compile_blocklist({c.pattern});
        EXPECT_EQ(list->matches(c.name), c.blocked) << c.pattern << " vs " << c.name;
    }
}

// Only "b.test" and "*.c.test" pass validation, giving size 2. The rejected "a.*.test" leaves no
// looser rule behind, so "a.x.test" stays unblocked.
TEST(BlocklistPatterns, CompileKeepsOnlyValidEntries) {
    auto list = compile_blocklist({"re:(", "b.test", "*.c.test", "a.*.test", " "});
    EXPECT_EQ(list->size(), 2u);
    EXPECT_TRUE(list->matches("b.test"));
    EXPECT_TRUE(list->matches("x.c.test"));
    EXPECT_FALSE(list->matches("a.x.test"));
    EXPECT_EQ(compile_blocklist({})->size(), 0u);
    EXPECT_FALSE(compile_blocklist({})->matches("b.test"));
}

// A domain listed both literally and as a wildcard counts as two entries. other.test, listed only
// literally, still blocks its www form but no other subdomain.
TEST(BlocklistPatterns, SameDomainAsLiteralAndWildcardKeepsBothMeanings) {
    auto list = compile_blocklist({"name.test", "*.name.test", "other.test"});
    EXPECT_EQ(list->size(), 3u);
    EXPECT_TRUE(list->matches("a.b.name.test"));
    EXPECT_TRUE(list->matches("www.other.test"));
    EXPECT_FALSE(list->matches("a.other.test"));
}
