// The fast matcher against the plain construction: one anchored, caseless expression per valid pattern.
#include "enforcement/dns/compiled_blocklist.h"
#include "enforcement/dns/patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>

using namespace brisvane;

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

std::string escape(std::string_view domain) {
    std::string out;
    for (char c : domain) {
        if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}

// One expression per valid pattern, built the straightforward way: an "re:" expression as written; a wildcard as
// any number of [a-z0-9-]+ labels in front of the escaped domain; a literal as an optional www label in front of
// it. Both domain forms must match the whole name.
class ReferenceList {
public:
    explicit ReferenceList(const std::vector<std::string>& patterns) {
        for (const auto& p : patterns) {
            if (!validate_pattern(p).first) continue;
            const std::string n = normalize_pattern(p);
            std::string expression;
            std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS | PCRE2_ANCHORED;
            if (n.starts_with("re:")) {
                expression = n.substr(3);
            } else {
                options |= PCRE2_DOLLAR_ENDONLY;
                expression = n.starts_with("*.") ? "(?:[a-z0-9-]+\\.)*" + escape(n.substr(2)) + "$"
                                                 : "(?:www\\.)?" + escape(n) + "$";
            }
            int error = 0;
            PCRE2_SIZE offset = 0;
            Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options, &error,
                                    &offset, nullptr));
            EXPECT_TRUE(code) << expression;
            if (code) codes_.push_back(std::move(code));
        }
        data_ = pcre2_match_data_create(1, nullptr);
    }
    ~ReferenceList() { pcre2_match_data_free(data_); }

    bool matches(const std::string& name) const {
        for (const auto& c : codes_)
            if (pcre2_match(c.get(), reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data_, nullptr) >= 0)
                return true;
        return false;
    }
    std::size_t size() const { return codes_.size(); }

private:
    std::vector<Code> codes_;
    pcre2_match_data* data_;
};

// Small pools, so that generated names often share labels with generated patterns.
const std::vector<std::string> LABELS = {"a",   "b", "ab", "www", "x-y", "name",     "test", "co",  "uk",  "ads",
                                         "ad1", "n", "t",  "q",   "abc", "adserver", "ac",   "nme", "aab", "wwww"};
const std::vector<std::string> ODD_LABELS = {"_srv", "", "a b", "\xEF\xBF\xBD", "a\n", "-", "*", "a.b"};
const std::vector<std::string> EXPRESSIONS = {
    "ads",          "^ad",    "ad.",      "a|b",          "ad(s|1)",  "x-?y",     "[ab]+\\.test$", "",
    "ADS",          ".*test", "n(a|b)me", "a{2}",         "\\Qab\\E", "(?x) a b", "(?i)WWW",       "ab*c",
    "na?me",        "[]a]b",  "a\\|b",    "\\.",          "_srv",     "(?#c)ab",  "ab(?=c)",       "www\\.name",
    "name\\.test$", "ad[^s]", "(ab)+",    "\\d",          "co\\.uk",  "w+\\.",    "a(?:b|c)\\.",   "\\x{fffd}",
    "adserver",     "ab|",    "x-y\\.t",  "(?:a|ab)\\.b", "t(?!e)",   "a{0}b",    "ab?\\.co",      "www\\.ads|q",
    "[[:alpha:]]",  "uk$",
};

std::string pick(std::mt19937& rng, const std::vector<std::string>& pool) {
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
}

std::string random_domain(std::mt19937& rng, int min_labels, int max_labels, bool odd) {
    const int n = std::uniform_int_distribution<int>(min_labels, max_labels)(rng);
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += '.';
        const bool use_odd = odd && std::uniform_int_distribution<int>(0, 9)(rng) == 0;
        out += pick(rng, use_odd ? ODD_LABELS : LABELS);
    }
    return out;
}

std::string random_pattern(std::mt19937& rng) {
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
    case 0:
    case 1:
        return random_domain(rng, 2, 3, false);
    case 2:
    case 3:
        return "*." + random_domain(rng, 2, 3, false);
    case 4:
        return "re:" + pick(rng, EXPRESSIONS);
    default: {
        // Upper case, surrounding space and the odd invalid entry, as hand-edited lists have them.
        std::string p = random_domain(rng, 1, 3, true);
        for (char& c : p)
            if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
                c = char(std::toupper(static_cast<unsigned char>(c)));
        return " " + p + " ";
    }
    }
}

} // namespace

TEST(BlocklistDifferential, FastMatcherAgreesWithOneExpressionPerPattern) {
    std::mt19937 rng(20250314);
    std::size_t blocked = 0, checked = 0;
    for (int round = 0; round < 300; ++round) {
        // Lists from a single pattern up to lists long enough for every prefilter path to fill.
        const int size = std::uniform_int_distribution<int>(1, round % 3 == 0 ? 80 : 8)(rng);
        std::vector<std::string> patterns;
        for (int i = 0; i < size; ++i)
            patterns.push_back(random_pattern(rng));
        const auto fast = compile_blocklist(patterns);
        const ReferenceList reference(patterns);
        ASSERT_EQ(fast->size(), reference.size());
        for (int i = 0; i < 200; ++i) {
            const std::string name = random_domain(rng, 0, 6, true);
            const bool expected = reference.matches(name);
            if (fast->matches(name) != expected) {
                std::string list;
                for (const auto& p : patterns)
                    list += "\n  [" + p + "]";
                FAIL() << "name [" << name << "] expected " << expected << " with:" << list;
            }
            blocked += expected;
            ++checked;
        }
    }
    // The generated cases must exercise both outcomes in earnest.
    EXPECT_GT(blocked, checked / 10);
    EXPECT_LT(blocked, checked * 9 / 10);
}
