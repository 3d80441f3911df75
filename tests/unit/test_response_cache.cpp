/*
 * Checks a DNS response cache keyed by name and record type against a fake clock that the fixture
 * installs. The cases cover the sixty-second lifetime, the thinning of a full cache to its later
 * half, and how replacing an entry affects its place and its lifetime.
 */
#include "enforcement/dns/response_cache.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;

class ResponseCacheTest : public ::testing::Test {
protected:
    FakeClock fake{2025, 3, 14, 20};
    ScopedClock scoped{fake};
    ResponseCache cache;
};

TEST_F(ResponseCacheTest, EntriesLiveSixtySecondsByNameAndType) {
    cache.put("a.test", 1, "A");
    cache.put("a.test", 28, "AAAA");
    EXPECT_EQ(cache.get("a.test", 1), "A");
    EXPECT_EQ(cache.get("a.test", 28), "AAAA");
    EXPECT_FALSE(cache.get("a.test", 15));
    // At 59 999 ms the entry is still returned, and the next 1 ms reaches 60 000 ms and expires
    // it, so sixty seconds is an exclusive bound.
    fake.advance(59999ms);
    EXPECT_EQ(cache.get("a.test", 1), "A");
    fake.advance(1ms);
    EXPECT_FALSE(cache.get("a.test", 1));
    EXPECT_EQ(cache.size(), 1u); // removed when looked up, the other stays until it is
}

TEST_F(ResponseCacheTest, FullCacheDropsTheEarliestHalf) {
    for (int i = 0; i < 511; ++i)
        cache.put("n" + std::to_string(i) + ".test", 1, "r");
    cache.put("n7.test", 1, "replaced"); // keeps its early place
    cache.put("n511.test", 1, "r");
    ASSERT_EQ(cache.size(), 512u);
    // Before this put the cache holds 512 entries, n0 to n511, with n7 replaced in place. Dropping
    // the first 256 leaves n256 to n511, and adding n512 gives 257.
    cache.put("n512.test", 1, "r"); // the 513th distinct entry: 256 first-inserted go
    EXPECT_EQ(cache.size(), 257u);
    EXPECT_FALSE(cache.get("n0.test", 1));
    EXPECT_FALSE(cache.get("n7.test", 1));
    EXPECT_FALSE(cache.get("n255.test", 1));
    EXPECT_TRUE(cache.get("n256.test", 1));
    EXPECT_TRUE(cache.get("n512.test", 1));
}

TEST_F(ResponseCacheTest, ReplacingKeepsTheOrderAndRenewsTheLifetime) {
    cache.put("old.test", 1, "1");
    fake.advance(30s);
    // The loop starts at 1, so old.test plus n1 to n510 make 511 entries. n511 fills the cache to
    // 512, and new.test triggers the thinning.
    for (int i = 1; i < 511; ++i)
        cache.put("n" + std::to_string(i) + ".test", 1, "r");
    cache.put("old.test", 1, "2");
    fake.advance(45s);
    EXPECT_EQ(cache.get("old.test", 1), "2"); // 75 s after first insertion, 45 s after the replacement
    cache.put("n511.test", 1, "r");
    cache.put("new.test", 1, "r");
    EXPECT_FALSE(cache.get("old.test", 1)); // still first in line when thinned
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}
