#include "shared/json_format.h"

#include <gtest/gtest.h>

using namespace brisvane;

namespace {

// The sample mixes nesting, empty containers, non-ASCII text including a character outside the
// basic plane, and quote, backslash and control characters, so every escape path is exercised.
const ordered_json SAMPLE = ordered_json::parse(R"({
    "weekday": {"DAILY_LIMIT_HOURS": 9, "BLOCK_START": "20:00"},
    "DNS_BLOCKLIST": [],
    "extra": {},
    "name": "Zoë ✓ 😀",
    "list": [1, "a\"b\\c\n\t\u0001", {"z": 1, "a": [true, null, 1.5]}],
    "b": false
})");

} // namespace

TEST(JsonFormat, EveryLayoutByteForByte) {
    struct Case {
        JsonStyle style;
        std::string expected;
    } cases[] = {
        {JsonStyle::Indent4,
         "{\n    \"weekday\": {\n        \"DAILY_LIMIT_HOURS\": 9,\n        \"BLOCK_START\": \"20:00\"\n    },\n"
         "    \"DNS_BLOCKLIST\": [],\n    \"extra\": {},\n    \"name\": \"Zoë ✓ 😀\",\n    \"list\": [\n        1,\n"
         "        \"a\\\"b\\\\c\\n\\t\\u0001\",\n        {\n            \"z\": 1,\n            \"a\": [\n"
         "                true,\n                null,\n                1.5\n            ]\n        }\n    ],\n"
         "    \"b\": false\n}"},
        {JsonStyle::Indent2,
         "{\n  \"weekday\": {\n    \"DAILY_LIMIT_HOURS\": 9,\n    \"BLOCK_START\": \"20:00\"\n  },\n"
         "  \"DNS_BLOCKLIST\": [],\n  \"extra\": {},\n  \"name\": \"Zoë ✓ 😀\",\n  \"list\": [\n    1,\n"
         "    \"a\\\"b\\\\c\\n\\t\\u0001\",\n    {\n      \"z\": 1,\n      \"a\": [\n        true,\n        null,\n"
         "        1.5\n      ]\n    }\n  ],\n  \"b\": false\n}"},
        {JsonStyle::OneLineAscii,
         "{\"weekday\": {\"DAILY_LIMIT_HOURS\": 9, \"BLOCK_START\": \"20:00\"}, \"DNS_BLOCKLIST\": [], \"extra\": {}, "
         "\"name\": \"Zo\\u00eb \\u2713 \\ud83d\\ude00\", \"list\": [1, \"a\\\"b\\\\c\\n\\t\\u0001\", "
         "{\"z\": 1, \"a\": [true, null, 1.5]}], \"b\": false}"},
        {JsonStyle::OneLine,
         "{\"weekday\": {\"DAILY_LIMIT_HOURS\": 9, \"BLOCK_START\": \"20:00\"}, \"DNS_BLOCKLIST\": [], \"extra\": {}, "
         "\"name\": \"Zoë ✓ 😀\", \"list\": [1, \"a\\\"b\\\\c\\n\\t\\u0001\", {\"z\": 1, \"a\": [true, null, 1.5]}], "
         "\"b\": false}"},
        {JsonStyle::Canonical,
         "{\"DNS_BLOCKLIST\":[],\"b\":false,\"extra\":{},\"list\":[1,\"a\\\"b\\\\c\\n\\t\\u0001\","
         "{\"a\":[true,null,1.5],\"z\":1}],\"name\":\"Zoë ✓ 😀\",\"weekday\":{\"BLOCK_START\":\"20:00\","
         "\"DAILY_LIMIT_HOURS\":9}}"},
    };
    // Printing the style's number identifies which layout failed.
    for (const auto& c : cases) EXPECT_EQ(dump_json(SAMPLE, c.style), c.expected) << int(c.style);
}

TEST(JsonFormat, UsageRecordAndEmptyContainers) {
    ordered_json usage = {{"date", "2025-03-14"}, {"seconds", 3605}};
    // The ASCII one-line style still uses ", " and ": " between items.
    EXPECT_EQ(dump_json(usage, JsonStyle::OneLineAscii), R"({"date": "2025-03-14", "seconds": 3605})");
    // Empty containers print as {} and [] even when indented, with no line break inside.
    EXPECT_EQ(dump_json(ordered_json::object(), JsonStyle::Indent4), "{}");
    EXPECT_EQ(dump_json(ordered_json::array(), JsonStyle::Indent2), "[]");
    EXPECT_EQ(dump_json(ordered_json::parse(R"({"a": [[], {}]})"), JsonStyle::Indent2),
              "{\n  \"a\": [\n    [],\n    {}\n  ]\n}");
}

// Sorting is by code point, so "B" (0x42) precedes "a" (0x61) and "é" (U+00E9) follows "z". The
// "/" is written unescaped.
TEST(JsonFormat, CanonicalSortsByCodePointAndKeepsSolidus) {
    ordered_json j = ordered_json::parse(R"({"é": 1, "z": "a/b", "B": -3, "a": [{"y": 2, "x": 1}]})");
    EXPECT_EQ(dump_json(j, JsonStyle::Canonical), "{\"B\":-3,\"a\":[{\"x\":1,\"y\":2}],\"z\":\"a/b\",\"é\":1}");
}

TEST(JsonFormat, InvalidUtf8BecomesReplacementCharacter) {
    // One invalid byte yields one replacement. The cut-off sequence after "b" yields one
    // replacement per byte, two here.
    ordered_json j = std::string("a\xff" "b\xef\xbf");
    EXPECT_EQ(dump_json(j, JsonStyle::OneLine), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_EQ(dump_json(j, JsonStyle::OneLineAscii), "\"a\\ufffdb\\ufffd\\ufffd\"");
}

TEST(JsonFormat, MemberOrderKeptOnRewriteAndNewMembersAppended) {
    ordered_json j = parse_json(R"({"z": 1, "a": 2})");
    j["m"] = "new";
    // Assigning to an existing key keeps its position, and the new key "m" goes last.
    j["z"] = 3;
    EXPECT_EQ(dump_json(j, JsonStyle::OneLine), R"({"z": 3, "a": 2, "m": "new"})");
}

TEST(JsonFormat, CanonicalEscapesOnlyWhatJsonRequires) {
    // Expected bytes from Python: json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).
    static const char text[] = "\b\f\n\r\t\x00\x1f\x7f / \" \\ \u2028 é 😀";
    ordered_json j = {{"k", std::string(text, sizeof text - 1)},
                      {"é", 1},
                      {"e", ordered_json::array({ordered_json{{"z", nullptr}, {"Z", true}}})}};
    EXPECT_EQ(dump_json(j, JsonStyle::Canonical),
              "{\"e\":[{\"Z\":true,\"z\":null}],\"k\":\"\\b\\f\\n\\r\\t\\u0000\\u001f\x7f / \\\" \\\\ \xe2\x80\xa8 "
              "\xc3\xa9 \xf0\x9f\x98\x80\",\"\xc3\xa9\":1}");
}
