#include "enforcement/dns/dns_proxy.h"
#include "support/dns_wire.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The DNS response code occupies the low four bits of the flags word.
constexpr std::uint16_t RCODE_MASK = 0x000F;

// The flags word follows the 16-bit ID, at byte offset 2.
std::uint16_t flags_of(const std::string& m) {
    return u16_at(m, 2);
}

// Returns no lines if nothing has been logged. Each line loses its prefix up to "] " so messages
// can be compared exactly.
std::vector<std::string> log_lines(const std::filesystem::path& home) {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(home / "notify.log")) return lines;
    std::istringstream in(read_text(home / "notify.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
}

} // namespace

class DnsProxyTest : public ::testing::Test {
protected:
    TempDir home;
    // Taken before SetUp changes HOME; restored in TearDown.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::unique_ptr<DnsResponder> upstream;
    std::unique_ptr<DnsProxy> proxy;

    void SetUp() override { setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override {
        // The proxy is destroyed before HOME is restored, so anything it logs while shutting down
        // still goes to the temporary home.
        proxy.reset();
        setenv("HOME", saved_home.c_str(), 1);
    }

    // A proxy port of 0 gives a free port. All upstreams are contacted on upstream_port, and a 500
    // ms upstream timeout keeps failing cases short.
    DnsProxyOptions options(std::uint16_t upstream_port) {
        DnsProxyOptions o;
        o.port = 0;
        o.upstream_port = upstream_port;
        o.upstream_timeout = 500ms;
        return o;
    }

    // A proxy on a free port in front of one responder on 127.0.0.2.
    void serve(std::vector<std::string> blocklist, bool collect_stats = false, DnsResponder::ReplyFn reply = {}) {
        // The responder takes a free port, and the proxy is then told to reach its upstreams on
        // that port.
        upstream = std::make_unique<DnsResponder>(std::vector<std::string>{"127.0.0.2"}, 0, std::move(reply));
        proxy = std::make_unique<DnsProxy>(blocklist, std::vector<std::string>{"127.0.0.2"}, collect_stats,
                                           options(upstream->port()));
        proxy->start();
    }

    std::optional<std::string> ask(const std::string& query, bool tcp = false) {
        return tcp ? tcp_exchange("127.0.0.1", proxy->port(), query) : udp_exchange("127.0.0.1", proxy->port(), query);
    }
    std::vector<std::string> log() const { return log_lines(home.path()); }
};

TEST_F(DnsProxyTest, BlockedNameGetsNxdomainCarryingTheQueryBytes) {
    // Within each reply, the ID is 0xBEEF and the section count at offset 4 is 1.
    serve({"*.ads.test"});
    for (bool tcp : {false, true}) {
        for (bool edns : {false, true}) {
            // The mixed-case name still matches "*.ads.test", so matching ignores case. Flags
            // 0x0110 are RD and CD.
            const std::string query = make_query(0xBEEF, "x.Ads.test", 1, 0x0110, edns); // RD and CD
            auto reply = ask(query, tcp);
            ASSERT_TRUE(reply) << tcp;
            // Same size as the query: the reply is the header with the original question after it,
            // and no answer records are added.
            ASSERT_EQ(reply->size(), query.size());
            EXPECT_EQ(u16_at(*reply, 0), 0xBEEF);
            // 0x8193 = QR 0x8000 + RD 0x0100 + RA 0x0080 + CD 0x0010 + RCODE 3.
            EXPECT_EQ(flags_of(*reply), 0x8193); // QR, RD, RA, CD kept, RCODE 3
            EXPECT_EQ(u16_at(*reply, 4), 1);
            EXPECT_EQ(reply->substr(6, 6), "\0\0\0\0\0\0"s); // additional count 0 even with an EDNS record...
            EXPECT_EQ(reply->substr(12), query.substr(12));  // ...whose bytes still follow the question
        }
    }
    // Blocked names never reach the upstream.
    EXPECT_EQ(upstream->count(), 0u);
}

TEST_F(DnsProxyTest, MalformedQueriesComeBackAsNxdomainUncountedAndUnforwarded) {
    serve({}, true);
    std::string pointer = make_query(0x0102, "a.test");
    pointer.replace(12, 8,
                    "\x01"
                    "a\xC0\x0C\x00\x00\x01"s); // a compression pointer inside the question
    auto reply = ask(pointer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(flags_of(*reply) & RCODE_MASK, 3);
    EXPECT_EQ(reply->substr(12), pointer.substr(12));
    // Input shorter than a 12-byte header comes back unchanged, over UDP and over TCP alike.
    EXPECT_EQ(ask("\x01\x02\x03\x04\x05"s), "\x01\x02\x03\x04\x05"s);
    EXPECT_EQ(ask("\x01\x02\x03\x04\x05"s, true), "\x01\x02\x03\x04\x05"s);
    EXPECT_EQ(upstream->count(), 0u);
    // Malformed queries leave no trace in the tally, even with counting on.
    EXPECT_TRUE(proxy->drain_stats().empty());
}

TEST_F(DnsProxyTest, RepeatedQueryIsAnsweredFromTheCacheUnderItsOwnId) {
    serve({});
    auto first = ask(make_query(0x1111, "a.test"));
    ASSERT_TRUE(first);
    ASSERT_EQ(upstream->count(), 1u);
    EXPECT_EQ(*first, upstream->exchanges()[0].reply);                       // the upstream's bytes unchanged
    EXPECT_EQ(upstream->exchanges()[0].query, make_query(0x1111, "a.test")); // the query as received

    // Upper case over TCP with a new ID still hits the entry cached from UDP. Only the ID is
    // rewritten; every byte after it matches the first reply.
    auto second = ask(make_query(0x2222, "A.TEST"), true);
    ASSERT_TRUE(second);
    EXPECT_EQ(upstream->count(), 1u);
    EXPECT_EQ(u16_at(*second, 0), 0x2222);
    EXPECT_EQ(second->substr(2), first->substr(2));

    // Type 28 with the same name is a separate cache key, so it is forwarded.
    ASSERT_TRUE(ask(make_query(0x3333, "a.test", 28))); // another type is another entry
    EXPECT_EQ(upstream->count(), 2u);
}

TEST_F(DnsProxyTest, TruncatedUdpAnswerIsCachedAndServedToTcp) {
    // The upstream sets the truncation bit (0x0200) only on UDP replies.
    serve({}, false, [](const std::string& q, bool tcp) { return make_answer(q, tcp ? 0 : 0x0200); });
    auto udp = ask(make_query(7, "big.test"));
    ASSERT_TRUE(udp);
    EXPECT_TRUE(flags_of(*udp) & 0x0200);
    auto tcp = ask(make_query(8, "big.test"), true);
    ASSERT_TRUE(tcp);
    EXPECT_TRUE(flags_of(*tcp) & 0x0200);
    // The truncated UDP answer is cached and served to the TCP client as it is; the upstream is
    // asked once, over UDP.
    EXPECT_EQ(upstream->count(), 1u);
    EXPECT_FALSE(upstream->exchanges()[0].tcp);
}

TEST_F(DnsProxyTest, UdpForwardsToIpv4UpstreamsOnlyAndTcpToEither) {
    upstream = std::make_unique<DnsResponder>(std::vector<std::string>{"::1", "127.0.0.2"});
    proxy = std::make_unique<DnsProxy>(std::vector<std::string>{}, std::vector<std::string>{"::1", "127.0.0.2"}, false,
                                       options(upstream->port()));
    proxy->start();
    ASSERT_TRUE(ask(make_query(1, "udp.test")));
    ASSERT_TRUE(ask(make_query(2, "tcp.test"), true));
    auto seen = upstream->exchanges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, "127.0.0.2");
    EXPECT_FALSE(seen[0].tcp);
    EXPECT_EQ(seen[1].address, "::1");
    EXPECT_TRUE(seen[1].tcp);
}

TEST_F(DnsProxyTest, NewBlocklistTakesEffectAtOnceAndEmptiesTheCache) {
    serve({"other.test"});
    ASSERT_TRUE(ask(make_query(1, "a.test")));
    ASSERT_TRUE(ask(make_query(2, "b.test")));
    ASSERT_EQ(upstream->count(), 2u);
    // The invalid regex is not counted, so the log reports 2 patterns. The cache is emptied at
    // once.
    proxy->set_blocklist({"a.test", "re:(", "*.c.test"});
    EXPECT_EQ(proxy->cache_size(), 0u);
    EXPECT_EQ(flags_of(*ask(make_query(3, "a.test"))) & RCODE_MASK, 3);
    EXPECT_EQ(flags_of(*ask(make_query(4, "b.test"))) & RCODE_MASK, 0);
    EXPECT_EQ(flags_of(*ask(make_query(5, "other.test"))) & RCODE_MASK, 0);
    // Four upstream queries: a.test and b.test at first, then b.test again and other.test after
    // the reload. a.test is now answered locally.
    EXPECT_EQ(upstream->count(), 4u); // b.test was forwarded afresh
    EXPECT_EQ(log().back(), "DNS blocklist reloaded (2 patterns)");
}

TEST_F(DnsProxyTest, LookupsAreCountedPerDomainAndDrainedOnce) {
    serve({"ads.name.test"}, true);
    // x.name.test is tallied under name.test. The blocked ads.name.test gets its own key with
    // blocked set. The root counts as "", and shop.co.uk stays whole.
    ASSERT_TRUE(ask(make_query(1, "x.name.test")));
    ASSERT_TRUE(ask(make_query(2, "x.name.test"), true)); // a cache hit counts too
    ASSERT_TRUE(ask(make_query(3, "ads.name.test")));
    ASSERT_TRUE(ask(make_query(4, ""))); // the root counts under the empty domain
    ASSERT_TRUE(ask(make_query(5, "shop.co.uk")));
    EXPECT_EQ(proxy->drain_stats(),
              (DomainTally{
                  {{"", false}, 1}, {{"name.test", false}, 2}, {{"name.test", true}, 1}, {{"shop.co.uk", false}, 1}}));
    // Draining returns the tally once and leaves it empty.
    EXPECT_TRUE(proxy->drain_stats().empty());

    ASSERT_TRUE(ask(make_query(6, "x.name.test")));
    // Switching off discards the pending count, so switching back on starts from zero.
    proxy->set_collect_stats(false);
    proxy->set_collect_stats(true);
    EXPECT_TRUE(proxy->drain_stats().empty()); // switching off dropped it
    // While off, lookups are not counted at all.
    proxy->set_collect_stats(false);
    ASSERT_TRUE(ask(make_query(7, "x.name.test")));
    EXPECT_TRUE(proxy->drain_stats().empty());
}

TEST_F(DnsProxyTest, DeadUpstreamDelaysOnlyTheQueriesWaitingForIt) {
    // 127.0.0.3 takes queries and never answers; 127.0.0.2 answers.
    DnsResponder dead({"127.0.0.3"}, 0, [](const std::string&, bool) { return std::nullopt; });
    // Both responders listen on the same port number on different addresses, since the proxy uses
    // one upstream_port for all of them.
    upstream = std::make_unique<DnsResponder>(std::vector<std::string>{"127.0.0.2"}, dead.port());
    auto o = options(dead.port());
    o.upstream_timeout = 1500ms;
    proxy = std::make_unique<DnsProxy>(std::vector<std::string>{"blocked.test"},
                                       std::vector<std::string>{"127.0.0.3", "127.0.0.2"}, false, o);
    proxy->start();
    ASSERT_TRUE(ask(make_query(1, "cached.test"))); // answered by the second after the first timed out
    ASSERT_EQ(upstream->count(), 1u);

    auto slow = std::async(std::launch::async, [&] { return ask(make_query(2, "slow.test")); });
    // A second hit on the dead upstream means slow.test is now waiting there.
    ASSERT_TRUE(wait_for([&] { return dead.count() == 2; }));
    // While that query waits on the dead upstream, blocked and cached names are answered right away.
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(ask(make_query(3, "blocked.test"), i % 2));
        ASSERT_TRUE(ask(make_query(4, "cached.test"), i % 2 == 0));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    }
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    auto answer = slow.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(flags_of(*answer) & RCODE_MASK, 0);
    EXPECT_EQ(upstream->count(), 2u);
}

TEST_F(DnsProxyTest, NoUpstreamAnsweringGivesNxdomainAndCachesNothing) {
    // Silence over UDP, a closed connection over TCP, a wrong ID, and text that is no address at all.
    upstream = std::make_unique<DnsResponder>(std::vector<std::string>{"127.0.0.2"}, 0,
                                              [](const std::string& q, bool tcp) -> std::optional<std::string> {
                                                  // Over TCP the responder closes without answering.
                                                  // Over UDP it answers with the first ID byte
                                                  // inverted, so the ID does not match.
                                                  if (tcp) return std::nullopt;
                                                  std::string reply = make_answer(q);
                                                  reply[0] = char(~reply[0]);
                                                  return reply;
                                              });
    auto o = options(upstream->port());
    o.upstream_timeout = 300ms;
    proxy = std::make_unique<DnsProxy>(std::vector<std::string>{},
                                       std::vector<std::string>{"not-an-address", "127.0.0.2"}, false, o);
    proxy->start();
    for (bool tcp : {false, true}) {
        const std::string query = make_query(0x4242, "gone.test");
        auto reply = ask(query, tcp);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, [&] {
            std::string nx = query;
            // The expected reply is the query with flags 0x8183: QR, RD, RA and RCODE 3.
            nx[2] = char(0x81);
            nx[3] = char(0x83);
            return nx;
        }());
    }
    // Failures are not cached.
    EXPECT_EQ(proxy->cache_size(), 0u);
    EXPECT_EQ(upstream->count(), 2u);
}

TEST_F(DnsProxyTest, QueriesBeyondTheInFlightBoundAreDropped) {
    DnsResponder dead({"127.0.0.2"}, 0, [](const std::string&, bool) { return std::nullopt; });
    auto o = options(dead.port());
    o.upstream_timeout = 1000ms;
    // Only one forwarded query may be outstanding.
    o.max_in_flight = 1;
    proxy = std::make_unique<DnsProxy>(std::vector<std::string>{"blocked.test"}, std::vector<std::string>{"127.0.0.2"},
                                       false, o);
    proxy->start();
    auto waiting = std::async(std::launch::async, [&] { return ask(make_query(1, "one.test")); });
    ASSERT_TRUE(wait_for([&] { return dead.count() == 1; }));
    // two.test is dropped, not queued. Even after the slot frees at 1000 ms, no reply arrives
    // within 1500 ms, and the dead upstream never sees it.
    EXPECT_FALSE(udp_exchange("127.0.0.1", proxy->port(), make_query(2, "two.test"), 1500ms));
    EXPECT_TRUE(ask(make_query(3, "blocked.test"))); // answered locally: no place needed
    // The first query still gets an answer once its upstream times out.
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(dead.count(), 1u);
}

TEST_F(DnsProxyTest, TcpClientsAreBoundedInNumberAndTime) {
    upstream = std::make_unique<DnsResponder>(std::vector<std::string>{"127.0.0.2"});
    auto o = options(upstream->port());
    // One TCP client at a time, and each client is cut off after 1000 ms.
    o.max_tcp_connections = 1;
    o.tcp_client_timeout = 1000ms;
    proxy = std::make_unique<DnsProxy>(std::vector<std::string>{}, std::vector<std::string>{"127.0.0.2"}, false, o);
    proxy->start();
    // An idle client holds the one place; the next waits in the backlog until the idle one is cut off.
    const int idle = tcp_connect("127.0.0.1", proxy->port());
    ASSERT_GE(idle, 0);
    const auto t0 = std::chrono::steady_clock::now();
    auto next = std::async(std::launch::async, [&] { return ask(make_query(9, "next.test"), true); });
    char byte;
    // recv returning 0 means the proxy closed the idle connection in an orderly way.
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0); // closed by the proxy after its time-out
    ::close(idle);
    auto reply = next.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(u16_at(*reply, 0), 9);
    // The queued client was served only after the idle one's timeout; 900 ms leaves some margin
    // for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

TEST_F(DnsProxyTest, StartAndStopAreIdempotentAndKeepCacheAndTally) {
    serve({}, true);
    const std::uint16_t port = proxy->port();
    // A second start keeps the port and does not log again: the log holds one line.
    proxy->start();
    EXPECT_EQ(proxy->port(), port);
    const std::string listening = "DNS proxy listening on 127.0.0.1:" + std::to_string(port) + " (UDP+TCP)";
    EXPECT_EQ(log(), std::vector<std::string>{listening});
    ASSERT_TRUE(ask(make_query(1, "a.test")));

    // Stopping twice is allowed. Afterwards TCP connections are refused and UDP gets no answer.
    proxy->stop();
    proxy->stop();
    EXPECT_FALSE(proxy->serving());
    EXPECT_LT(tcp_connect("127.0.0.1", port), 0);
    EXPECT_FALSE(udp_exchange("127.0.0.1", port, make_query(2, "a.test"), 300ms));

    proxy->start();
    ASSERT_TRUE(proxy->serving());
    ASSERT_TRUE(ask(make_query(3, "a.test")));
    // Cache and tally survive the restart: no new upstream query, and a.test has been counted
    // twice.
    EXPECT_EQ(upstream->count(), 1u); // served from the cache kept across the restart
    EXPECT_EQ(proxy->drain_stats(), (DomainTally{{{"a.test", false}, 2}}));
}

TEST_F(DnsProxyTest, StartFailureIsLoggedPassedOnAndLeavesNothingOpen) {
    // Hold the UDP side of a port, so the proxy can open neither.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);

    DnsProxyOptions o;
    o.port = port;
    // Built with an empty upstream list, which upstreams() reports as DEFAULT_UPSTREAMS.
    DnsProxy blocked_proxy({}, {}, false, o);
    try {
        blocked_proxy.start();
        ADD_FAILURE() << "start succeeded on a taken port";
    } catch (const std::runtime_error& e) {
        // The message reported for a port that is in use.
        EXPECT_EQ(std::string(e.what()), "[Errno 98] Address already in use");
    }
    EXPECT_FALSE(blocked_proxy.serving());
    EXPECT_EQ(log(), std::vector<std::string>{"DNS proxy failed to start: [Errno 98] Address already in use"});
    EXPECT_EQ(blocked_proxy.upstreams(), DnsProxy::DEFAULT_UPSTREAMS);
    ::close(holder);
    // After the holder is closed, a retry on the same object binds the port.
    blocked_proxy.start(); // free now: it opens
    EXPECT_EQ(blocked_proxy.port(), port);
}

TEST_F(DnsProxyTest, UpstreamListCanBeReplacedWhileServing) {
    serve({});
    // Listens on the same port number as the first upstream, at 127.0.0.4.
    DnsResponder other({"127.0.0.4"}, upstream->port());
    proxy->set_upstreams({"127.0.0.4"});
    ASSERT_TRUE(ask(make_query(1, "a.test")));
    EXPECT_EQ(other.count(), 1u);
    EXPECT_EQ(upstream->count(), 0u);
    // An empty replacement list falls back to the default upstreams.
    proxy->set_upstreams({});
    EXPECT_EQ(proxy->upstreams(), DnsProxy::DEFAULT_UPSTREAMS);
}

// Binds the fixed port 53 on 127.0.0.1 and reaches an upstream on 127.0.0.2:53, as the service does.
TEST(DnsProxyPort53, ServesOnTheFixedAddressWithTheDefaults) {
    // Binding port 53 needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind port 53";
    TempDir home;
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    {
        DnsResponder upstream({"127.0.0.2"}, 53);
        DnsProxy proxy({"blocked.test"}, {"127.0.0.2"});
        proxy.start();
        proxy.start();
        EXPECT_EQ(proxy.port(), 53);
        auto allowed = udp_exchange("127.0.0.1", 53, make_query(1, "ok.test"));
        ASSERT_TRUE(allowed);
        EXPECT_EQ(flags_of(*allowed) & RCODE_MASK, 0);
        auto blocked = tcp_exchange("127.0.0.1", 53, make_query(2, "blocked.test"));
        ASSERT_TRUE(blocked);
        EXPECT_EQ(flags_of(*blocked) & RCODE_MASK, 3);
        proxy.stop();
        proxy.stop();
        // Repeated start and stop still left a single listening line.
        EXPECT_EQ(log_lines(home.path()), std::vector<std::string>{"DNS proxy listening on 127.0.0.1:53 (UDP+TCP)"});
    }
    setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(DnsProxyTest, ConcurrentClientsAndReloadsLoseNoLookup) {
    serve({"blocked.test"}, true);
    // For each client, i % 3 == 0 marks 50 of 150 queries blocked and 100 allowed. Totals: 200
    // blocked and 400 allowed.
    constexpr int CLIENTS = 4, QUERIES = 150;
    std::atomic<int> unanswered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < QUERIES; ++i) {
                const bool blocked = i % 3 == 0;
                // All ten allowed names n0 to n9 fall under allowed.test in the tally.
                const std::string name = blocked ? "blocked.test" : "n" + std::to_string(i % 10) + ".allowed.test";
                // Distinct IDs per client; the transport alternates with (i + c).
                auto reply = ask(make_query(std::uint16_t(c * 1000 + i), name), (i + c) % 2 == 0);
                if (!reply)
                    ++unanswered;
                else if ((flags_of(*reply) & RCODE_MASK) != (blocked ? 3 : 0))
                    ++wrong;
            }
        });
    }
    // Meanwhile the service reloads the list and drains the tally, as its loop and control threads do.
    DomainTally total;
    std::atomic<bool> done{false};
    // Each reload empties the cache, and the counts drained are added to a running total, so a
    // lookup lost or counted twice across drains would show in the sums.
    std::thread reloader([&] {
        for (int i = 0; !done; ++i) {
            proxy->set_blocklist({"blocked.test", "x" + std::to_string(i) + ".test"});
            for (auto& [key, n] : proxy->drain_stats())
                total[key] += n;
        }
    });
    for (auto& t : clients)
        t.join();
    done = true;
    reloader.join();
    // A last drain after the clients and reloader finish picks up whatever is left.
    for (auto& [key, n] : proxy->drain_stats())
        total[key] += n;
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(total, (DomainTally{{{"blocked.test", true}, CLIENTS * (QUERIES / 3)},
                                  {{"allowed.test", false}, CLIENTS * (QUERIES - QUERIES / 3)}}));
}

TEST_F(DnsProxyTest, StopWhileQueriesWaitOnAnUpstream) {
    DnsResponder dead({"127.0.0.2"}, 0, [](const std::string&, bool) { return std::nullopt; });
    auto o = options(dead.port());
    // A 5-second upstream timeout, so a stop that waited for it would exceed the 2-second limits
    // below.
    o.upstream_timeout = 5000ms;
    proxy = std::make_unique<DnsProxy>(std::vector<std::string>{}, std::vector<std::string>{"127.0.0.2"}, false, o);
    proxy->start();
    const std::uint16_t port = proxy->port();
    // The client gives up after 500 ms while its query stays in flight at the dead upstream.
    std::thread udp_client([port] { udp_exchange("127.0.0.1", port, make_query(1, "u.test"), 500ms); });
    // Over TCP the dead upstream takes the connection and closes it unanswered, so hold one client idle instead.
    const int idle = tcp_connect("127.0.0.1", port);
    // The dead upstream has seen the UDP query, so one exchange is waiting on it.
    ASSERT_TRUE(wait_for([&] { return dead.count() == 1; }));
    udp_client.join();
    const auto t0 = std::chrono::steady_clock::now();
    proxy->stop(); // does not wait for the upstream's time-out
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    ::close(idle);
    proxy->start();
    // A 5-byte input is echoed back, which shows the restarted proxy is serving without needing an
    // upstream.
    EXPECT_EQ(ask("\x01\x02\x03\x04\x05"s), "\x01\x02\x03\x04\x05"s); // serving again
    // And destroyed while another exchange waits.
    std::thread second([&] { udp_exchange("127.0.0.1", proxy->port(), make_query(2, "v.test"), 300ms); });
    ASSERT_TRUE(wait_for([&] { return dead.count() == 2; }));
    second.join();
    const auto t1 = std::chrono::steady_clock::now();
    // Destroying the proxy while an exchange waits must also return well before the upstream
    // timeout.
    proxy.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2000ms);
}
