#include "enforcement/dns/dns_enforcement.h"
#include "enforcement/dns/resolver_takeover.h"
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/dns_wire.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <thread>

using namespace brisvane;
using namespace brisvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;
using Texts = std::vector<std::string>;

namespace {

// The DNS response code for a name that does not exist, compared against the low four bits of a
// reply's flags word.
constexpr std::uint16_t NXDOMAIN = 3;

// SetUp answers this command with loopback plus two up links, enp3s0 and wlp2s0.
const Argv IP_LINKS = {"ip", "-o", "link", "show", "up"};

// What reading the live resolvers runs on the fake machine below.
const Argvs READ_LIVE = {IP_LINKS, {"resolvectl", "dns", "enp3s0"}, {"resolvectl", "dns", "wlp2s0"}};

Argvs takeover_argvs() {
    Argvs out{IP_LINKS};
    for (const char* link : {"enp3s0", "wlp2s0"}) {
        out.push_back({"resolvectl", "dns", link});
        out.push_back({"resolvectl", "dns", link, "127.0.0.1"});
        out.push_back({"resolvectl", "domain", link, "~."});
    }
    out.push_back({"resolvectl", "flush-caches"});
    return out;
}

// The commands of a disarm: revert both links, then flush once.
const Argvs RESTORE = {
    {"resolvectl", "revert", "enp3s0"}, {"resolvectl", "revert", "wlp2s0"}, {"resolvectl", "flush-caches"}};

Argvs joined(std::initializer_list<Argvs> parts) {
    Argvs out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only tells whether a TCP connection to the loopback port is accepted; the socket is closed at
// once so no connection stays open to the proxy.
bool port_open(std::uint16_t port) {
    int fd = tcp_connect("127.0.0.1", port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Notes, at each `resolvectl revert`, whether the proxy's port still accepted connections; can hold one command
// until released.
class ObservingRunner : public FakeRunner {
public:
    // Atomic because run() reads it on whatever thread is applying or tearing down, while the test
    // thread sets it.
    std::atomic<std::uint16_t> watched_port{0};
    // One entry per revert command, in the order the commands arrived; appended under mutex.
    std::vector<bool> open_at_revert;

    // An empty argv means no command is held.
    Argv held;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;

    // The port is probed before the command is passed to FakeRunner::run, so each entry reflects
    // the proxy's state at the moment the revert was issued. A held command blocks here until the
    // test sets released, after it has signalled holding.
    RunResult run(const Argv& argv, const RunOptions& options = {}) override {
        // Matches any command whose first argument is revert, whatever the tool.
        if (argv.size() > 1 && argv[1] == "revert") {
            std::lock_guard lock(mutex);
            open_at_revert.push_back(port_open(watched_port));
        }
        if (!held.empty() && argv == held) {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return FakeRunner::run(argv, options);
    }
};

// A UDP socket bound without address reuse, so a server cannot bind the same port while it is open.
class PortBlocker {
public:
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
    // If either call fails, port_ stays 0, and the test using it asserts against that.
    PortBlocker() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~PortBlocker() { release(); }
    std::uint16_t port() const { return port_; }
    // Closing marks fd_ as -1 so the destructor does not close it a second time. port_ is kept so
    // the test can reuse the number once it is free.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace

// Members are built in declaration order: temporary directories first, then the base directory
// pointed at dir (the state file is dir/dns_state.json), a faked system name and the runner
// installed for the test.
class DnsEnforcementTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // Taken before SetUp overwrites HOME. An unset HOME is restored as an empty string.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ScopedBaseDir base{dir.path()};
    ScopedSystemName linux_name{"Linux"};
    ObservingRunner fake;
    ScopedRunner scoped{fake};

    void SetUp() override {
        // notify.log is read from HOME/notify.log, so each test sees only its own log lines.
        setenv("HOME", home.path().c_str(), 1);
        fake.install("resolvectl");
        fake.answer(IP_LINKS, 0,
                    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 state UNKNOWN\n"
                    "2: enp3s0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n"
                    "3: wlp2s0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n");
        // enp3s0 lists one real server and a loopback one, and the loopback one must be left out
        // of the upstreams; wlp2s0 lists none.
        fake.answer({"resolvectl", "dns", "enp3s0"}, 0, "Link 2 (enp3s0): 192.168.1.1 127.0.0.53\n");
        fake.answer({"resolvectl", "dns", "wlp2s0"}, 0, "Link 3 (wlp2s0):\n");
    }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }

    // Port 0 lets the proxy bind any free port, so tests do not collide or need root.
    static DnsProxyOptions free_port() {
        DnsProxyOptions options;
        options.port = 0;
        return options;
    }

    fs::path state_file() const { return dir / "dns_state.json"; }
    std::string log() const { return fs::exists(home / "notify.log") ? read_text(home / "notify.log") : ""; }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // The response code of a query sent to the proxy over UDP. Only blocked names are asked: an allowed one would
    // be forwarded to the fake machine's resolver, which is not on loopback.
    static std::uint16_t rcode_over_udp(const DnsProxy& proxy, const std::string& name) {
        // Sends query ID 0x1234. The response code is the low four bits of the flags word at byte
        // 2. 0xFFFF stands for no reply, because it is outside 0 to 15 and can never equal
        // NXDOMAIN.
        auto reply = udp_exchange("127.0.0.1", proxy.port(), make_query(0x1234, name));
        return reply ? u16_at(*reply, 2) & 0x000F : 0xFFFF;
    }
};

TEST_F(DnsEnforcementTest, ArmsOnceThenOnlyReplacesTheBlocklistThenGivesTheResolverBackBeforeStopping) {
    auto enforcement = std::make_shared<DnsEnforcement>(free_port());

    // An empty list with counting on runs nothing and leaves no proxy, so drain_stats has nothing
    // to report.
    enforcement->apply({}, true);
    EXPECT_EQ(fake.argvs(), Argvs{});
    EXPECT_FALSE(enforcement->armed());
    EXPECT_EQ(enforcement->proxy(), nullptr);
    EXPECT_EQ(enforcement->drain_stats(), std::nullopt);

    // The invalid regex still counts toward the pattern total, so the log reports 2.
    enforcement->apply({"ads.example", "re:("});
    // The live servers are read before anything is changed, then the takeover follows.
    EXPECT_EQ(fake.argvs(), joined({READ_LIVE, takeover_argvs()}));
    auto proxy = enforcement->proxy();
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(enforcement->armed());
    EXPECT_EQ(proxy->upstreams(), Texts{"192.168.1.1"}); // the live resolvers, loopback left out
    EXPECT_EQ(rcode_over_udp(*proxy, "ads.example"), NXDOMAIN);
    EXPECT_TRUE(fs::exists(state_file()));
    EXPECT_TRUE(logged("] DNS enforcement armed (2 patterns)\n"));

    // Once armed, a new non-empty list goes to the same proxy without running any command. The old
    // name then misses the blocklist, so answer_locally declines it.
    fake.clear();
    enforcement->apply({"news.example"});
    EXPECT_EQ(fake.argvs(), Argvs{});
    EXPECT_EQ(enforcement->proxy(), proxy);
    EXPECT_EQ(rcode_over_udp(*proxy, "news.example"), NXDOMAIN);
    EXPECT_EQ(proxy->answer_locally(make_query(1, "ads.example")), std::nullopt); // would be forwarded now

    // A single text instead of a list counts as empty and disarms.
    fake.watched_port = proxy->port();
    Config text_list;
    text_list.raw = {{"DNS_BLOCKLIST", "ads.example"}};
    // _blocklist_of yields an empty list for a text value, and apply treats an empty list as a
    // disarm.
    enforcement->apply(_blocklist_of(text_list));
    EXPECT_EQ(fake.argvs(), RESTORE);
    EXPECT_EQ(fake.open_at_revert, (std::vector<bool>{true, true}));
    EXPECT_FALSE(proxy->serving());
    EXPECT_FALSE(port_open(fake.watched_port));
    EXPECT_FALSE(enforcement->armed());
    EXPECT_EQ(enforcement->proxy(), nullptr);
    EXPECT_FALSE(fs::exists(state_file()));
    auto text = log();
    // The warning comes first, then the restore, then the disarm.
    EXPECT_LT(text.find("DNS_BLOCKLIST is not a list (text); ignoring"), text.find("System DNS restored"));
    EXPECT_LT(text.find("System DNS restored"), text.find("DNS enforcement disarmed"));
}

TEST_F(DnsEnforcementTest, CountingFollowsTheSwitchAndSwitchingOffDropsTheTally) {
    const Texts list = {"ads.example", "www.ads.example"};
    auto enforcement = std::make_shared<DnsEnforcement>(free_port());
    enforcement->apply(list, true);
    auto proxy = enforcement->proxy();
    ASSERT_NE(proxy, nullptr);

    rcode_over_udp(*proxy, "ads.example");
    rcode_over_udp(*proxy, "www.ads.example");
    // Both names are tallied under the key ("ads.example", blocked) with a count of 2.
    EXPECT_EQ(enforcement->drain_stats(), (DomainTally{{{"ads.example", true}, 2}}));

    rcode_over_udp(*proxy, "ads.example");
    // Switching off drops the pending tally, so the query just before is lost too. Only the query
    // sent after switching back on is counted: 1.
    enforcement->apply(list, false);
    rcode_over_udp(*proxy, "ads.example"); // not counted while off
    enforcement->apply(list, true);
    rcode_over_udp(*proxy, "www.ads.example");
    EXPECT_EQ(enforcement->drain_stats(), (DomainTally{{{"ads.example", true}, 1}}));
}

TEST_F(DnsEnforcementTest, PortTakenLeavesTheResolverUntouchedAndTheNextApplyTriesAgain) {
    PortBlocker blocker;
    ASSERT_NE(blocker.port(), 0);
    DnsProxyOptions options;
    options.port = blocker.port();
    auto enforcement = std::make_shared<DnsEnforcement>(options);

    // The port is taken, so starting the proxy fails with errno 98.
    enforcement->apply({"ads.example"});

    EXPECT_TRUE(logged("] DNS enforcement failed to arm: [Errno 98] "));
    // The live read comes before the proxy starts, and nothing is changed after the failure, so a
    // failed arm leaves the system as it was.
    EXPECT_EQ(fake.argvs(), READ_LIVE); // only read, never changed
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(enforcement->armed());
    EXPECT_EQ(enforcement->proxy(), nullptr);

    blocker.release();
    fake.clear();
    // Non-empty is about the list itself: entries that are all invalid still arm.
    enforcement->apply({"re:("});
    EXPECT_EQ(fake.argvs(), joined({READ_LIVE, takeover_argvs()}));
    ASSERT_TRUE(enforcement->armed());
    // After release the same configured port is bound.
    EXPECT_EQ(enforcement->proxy()->port(), blocker.port());
    EXPECT_TRUE(logged("] DNS enforcement armed (1 patterns)\n"));
}

TEST_F(DnsEnforcementTest, UpstreamsComeFromTheRecordThenTheLiveSettingsThenTheFallback) {
    struct Case {
        const char* name;
        std::optional<std::string> record;
        bool live;
        Texts expected;
    };
    // A recorded state file wins, with loopback servers dropped. Without one, the live settings
    // are used. With no links at all, the fallback pair is used.
    const Case cases[] = {
        {"recorded",
         R"({"os": "Linux", "primary": "127.0.0.1", "links": {"eth9": ["10.9.9.9", "127.0.0.1"]}})",
         true,
         {"10.9.9.9"}},
        {"live", std::nullopt, true, {"192.168.1.1"}},
        {"no resolver at all", std::nullopt, false, {"1.1.1.1", "8.8.8.8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.record) write_text(state_file(), *c.record);
        if (c.live) {
            EXPECT_EQ(DnsEnforcement::_pick_upstreams(), c.expected);
        } else {
            // A bare runner with no canned answers replaces the fixture's runner for this case
            // only, so no links are found.
            FakeRunner no_links;
            ScopedRunner scoped_bare(no_links);
            EXPECT_EQ(DnsEnforcement::_pick_upstreams(), c.expected);
        }
        // Removed after each case so a record cannot leak into the next case.
        fs::remove(state_file());
    }
}

TEST_F(DnsEnforcementTest, BlocklistOfAConfiguration) {
    struct Case {
        const char* name;
        ordered_json raw;
        Texts expected;
        const char* logged_kind; // nullptr: nothing logged
    };
    const Case cases[] = {
        {"missing", ordered_json::object(), {}, nullptr},
        {"no configuration", nullptr, {}, nullptr},
        {"null", {{"DNS_BLOCKLIST", nullptr}}, {}, nullptr},
        {"empty text", {{"DNS_BLOCKLIST", ""}}, {}, nullptr},
        {"empty list", {{"DNS_BLOCKLIST", ordered_json::array()}}, {}, nullptr},
        {"text", {{"DNS_BLOCKLIST", "ads.example"}}, {}, "text"},
        {"number", {{"DNS_BLOCKLIST", 5}}, {}, "number"},
        {"boolean", {{"DNS_BLOCKLIST", true}}, {}, "boolean"},
        {"object", {{"DNS_BLOCKLIST", {{"ads.example", 1}}}}, {}, "object"},
        {"entries in order, each as text",
         {{"DNS_BLOCKLIST", {"ads.example", 5, "re:(", "ads.example"}}},
         {"ads.example", "5", "re:(", "ads.example"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed so each case's log check sees only that case's output.
        fs::remove(home / "notify.log");
        Config config;
        config.raw = c.raw;
        EXPECT_EQ(_blocklist_of(config), c.expected);
        if (c.logged_kind)
            EXPECT_EQ(log().substr(log().find("] ") + 2),
                      std::string("DNS_BLOCKLIST is not a list (") + c.logged_kind + "); ignoring\n");
        else
            EXPECT_EQ(log(), "");
    }
}

TEST_F(DnsEnforcementTest, TeardownStopsTheProxyFirstThenRestoresAndEndsArming) {
    auto enforcement = std::make_shared<DnsEnforcement>(free_port());
    enforcement->apply({"ads.example"});
    auto proxy = enforcement->proxy();
    ASSERT_NE(proxy, nullptr);
    fake.watched_port = proxy->port();
    fake.clear();

    // Teardown stops the proxy before reverting, so both probes find the port closed, unlike the
    // disarm done by apply.
    enforcement->_teardown();

    EXPECT_EQ(fake.argvs(), RESTORE);
    EXPECT_EQ(fake.open_at_revert, (std::vector<bool>{false, false}));
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(enforcement->armed());

    // The process is on its way out: a reload arriving now must not take the resolver over again.
    fake.clear();
    // After teardown, apply must not arm again, so nothing runs.
    enforcement->apply({"ads.example"});
    EXPECT_EQ(fake.argvs(), Argvs{});
    EXPECT_FALSE(enforcement->armed());
}

TEST_F(DnsEnforcementTest, TeardownLetsATakeoverInProgressFinishSoItCanBeUndone) {
    auto enforcement = std::make_shared<DnsEnforcement>(free_port());
    // The last per-link command of the takeover, so arming blocks after all the other link changes
    // and before the cache flush.
    fake.held = {"resolvectl", "domain", "wlp2s0", "~."};
    std::thread arming([&] { enforcement->apply({"ads.example"}); });
    {
        std::unique_lock lock(fake.mutex);
        // Waits until the arming thread is blocked inside run, so teardown starts while the
        // takeover is half done.
        ASSERT_TRUE(fake.changed.wait_for(lock, 5s, [&] { return fake.holding; }));
    }
    std::atomic<bool> done{false};
    std::thread teardown([&] {
        enforcement->_teardown();
        done = true;
    });
    // The takeover is stuck half-way; a teardown that did not wait would find no record and finish at once.
    EXPECT_FALSE(wait_for([&] { return done.load(); }, 300ms));
    {
        // Lets the held command and the rest of the takeover finish, after which the waiting
        // teardown can undo it.
        std::lock_guard lock(fake.mutex);
        fake.released = true;
        fake.changed.notify_all();
    }
    arming.join();
    teardown.join();

    auto argvs = fake.argvs();
    ASSERT_GE(argvs.size(), RESTORE.size());
    // The restore ran after the takeover finished, so its commands are the last ones.
    EXPECT_EQ(Argvs(argvs.end() - RESTORE.size(), argvs.end()), RESTORE);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(enforcement->armed());
}

// The hooks act on the whole process, so each ending runs in a child of its own.
TEST_F(DnsEnforcementTest, ExitHooksGiveTheResolverBackOnceWhateverEndsTheProcess) {
    // The fast style forks the child straight from here, so the child shares this directory and
    // HOME, and the parent can inspect them after it ends.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        int signal; // 0: a normal exit
    };
    // Each case must end with exit code 0. For signals, a handler registered earlier would exit
    // with 7 if the hooks ran normal exit handlers, and code 3 means arming failed.
    for (const Case c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"normal exit", 0}}) {
        SCOPED_TRACE(c.name);
        fs::remove(home / "notify.log");
        EXPECT_EXIT(
            {
                // An exit handler installed before the hooks: a signal must end the process without it.
                if (c.signal) std::atexit([] { std::_Exit(7); });
                auto enforcement = std::make_shared<DnsEnforcement>(free_port());
                enforcement->install_shutdown_hooks();
                enforcement->apply({"ads.example"});
                if (!enforcement->armed()) std::_Exit(3);
                if (c.signal == 0) std::exit(0);
                ::kill(::getpid(), c.signal);
                while (true)
                    std::this_thread::sleep_for(1s);
            },
            ::testing::ExitedWithCode(0), "");
        // Checked in the parent after the child has ended: no state file is left and "System DNS
        // restored" appears exactly once.
        EXPECT_FALSE(fs::exists(state_file()));
        auto text = log();
        auto restored = text.find("System DNS restored");
        EXPECT_NE(restored, std::string::npos);
        // A second search starting just past the first match must find nothing.
        EXPECT_EQ(text.find("System DNS restored", restored + 1), std::string::npos);
    }
}
