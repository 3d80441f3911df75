/*
 * Drives the DNS takeover and its undo through a fake command runner on Windows (netsh adapters
 * plus outbound firewall block rules), macOS (networksetup services) and Linux (resolvectl links).
 * A takeover reads each interface's servers and points them at 127.0.0.1. It records what it found
 * in dns_state.json under the base directory, then flushes the cache. Restore replays that record
 * according to its os field and deletes it. Tests compare the exact argv sequence the runner saw,
 * the JSON on disk and lines in notify.log under HOME. Parsers, summaries, the cache flush and the
 * legacy hosts-file cleanup are also checked on their own.
 */
#include "enforcement/dns/resolver_takeover.h"
#include "shared/paths.h"
#include "shared/sysname.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>

using namespace brisvane;
using namespace brisvane::testing;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using Argvs = std::vector<Argv>;
using Texts = std::vector<std::string>;

namespace {

// Reads a canned command output from the resolver folder of the fixtures directory given at build
// time.
std::string fixture(const std::string& name) {
    return read_text(fs::path(BRISVANE_FIXTURES_DIR) / "resolver" / name);
}

// Tags of the firewall rules in the order they are added.
const Texts DOH_TAGS = {"Cloudflare", "Cloudflare-2", "Google",  "Google-2",  "Quad9",   "Quad9-2",
                        "OpenDNS",    "OpenDNS-2",    "AdGuard", "AdGuard-2", "NextDNS", "NextDNS-2"};
// Kept in step with DOH_TAGS: the rule named by tag i blocks outbound TCP 443 to address i, so
// both lists must keep the same length and order.
const Texts DOH_ADDRESSES = {"1.1.1.1",      "1.0.0.1",         "8.8.8.8",        "8.8.4.4",
                             "9.9.9.9",      "149.112.112.112", "208.67.222.222", "208.67.220.220",
                             "94.140.14.14", "94.140.15.15",    "45.90.28.0",     "45.90.30.0"};

// In the expected takeover each add is preceded by this delete of the same rule name.
Argv fw_delete(const std::string& tag) {
    return {"netsh", "advfirewall", "firewall", "delete", "rule", "name=brisvane-doh-block-" + tag};
}

// Expected firewall part of a Windows takeover: for each of the 12 tags a delete and then an add,
// 24 commands in all.
Argvs fw_add_all() {
    Argvs out;
    for (size_t i = 0; i < DOH_TAGS.size(); ++i) {
        out.push_back(fw_delete(DOH_TAGS[i]));
        out.push_back({"netsh", "advfirewall", "firewall", "add", "rule", "name=brisvane-doh-block-" + DOH_TAGS[i],
                       "dir=out", "action=block", "protocol=TCP", "remoteip=" + DOH_ADDRESSES[i], "remoteport=443"});
    }
    return out;
}

// Builds a netsh ipv4 dnsservers command for one adapter; rest holds the verb's tail and is empty
// for show.
Argv netsh_dns(const std::string& verb, const std::string& adapter, Texts rest) {
    Argv argv{"netsh", "interface", "ipv4", verb, "dnsservers", "name=" + adapter};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// Makes address the primary static server, with validate=no so netsh does not check it first.
Argv set_static(const std::string& adapter, const std::string& address) {
    return netsh_dns("set", adapter, {"static", address, "primary", "validate=no"});
}

void append(Argvs& to, const Argvs& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Remembers what dns_state.json held when the first command matching `when` ran.
class RecordingRunner : public FakeRunner {
public:
    // Picks the command at which the snapshot is taken; left unset, nothing is recorded.
    std::function<bool(const Argv&)> when;
    fs::path watched;
    // Set once, at the first matching command, to the file's text or to the marker <no file> if
    // the file was absent then.
    std::optional<std::string> seen;

    RunResult run(const Argv& argv, const RunOptions& options = {}) override {
        // The snapshot is taken before the fake handles the command, so it shows the record
        // exactly as it stood just ahead of that step.
        if (!seen && when && when(argv)) seen = fs::exists(watched) ? read_text(watched) : "<no file>";
        return FakeRunner::run(argv, options);
    }
};

// Gives each test its own base directory (holding dns_state.json), its own HOME (holding
// notify.log) and a recording fake installed as the command runner for the test's lifetime.
class ResolverTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir home;
    // Read before SetUp changes HOME; an unset HOME is kept as an empty string so TearDown can
    // still set it.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // base uses dir and scoped refers to fake, so these members must stay declared after what they
    // use; they are built in declaration order and torn down in reverse.
    ScopedBaseDir base{dir.path()};
    RecordingRunner fake;
    ScopedRunner scoped{fake};

    void SetUp() override {
        setenv("HOME", home.path().c_str(), 1);
        // Aims the recorder at the state file so its snapshots read the record the code under test
        // writes.
        fake.watched = state_file();
    }
    void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }

    fs::path state_file() const { return dir / "dns_state.json"; }
    std::string log() const { return read_text(home / "notify.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Gives npos when the text is absent, and npos compares greater than any real position.
    size_t log_position(const std::string& text) const { return log().find(text); }

    // Four connected adapters whose fixtures hold, in turn, two DHCP servers, two static servers
    // plus an IPv6 line, only the loopback, and no servers at all.
    void answer_windows_machine() {
        fake.answer({"netsh", "interface", "ipv4", "show", "interfaces"}, 0, fixture("netsh_show_interfaces.txt"));
        fake.answer(netsh_dns("show", "Wi-Fi", {}), 0, fixture("netsh_dnsservers_dhcp.txt"));
        fake.answer(netsh_dns("show", "Ethernet Büro", {}), 0, fixture("netsh_dnsservers_static_ipv6.txt"));
        fake.answer(netsh_dns("show", "Ethernet 3", {}), 0, fixture("netsh_dnsservers_loopback.txt"));
        fake.answer(netsh_dns("show", "VPN", {}), 0, fixture("netsh_dnsservers_none.txt"));
    }

    // Three up links: one with an IPv4 and an IPv6 server, one listing none, and one whose query
    // prints nothing.
    void answer_linux_machine() {
        fake.answer({"ip", "-o", "link", "show", "up"}, 0, fixture("ip_link_show_up.txt"));
        fake.answer({"resolvectl", "dns", "enp3s0"}, 0, "Link 2 (enp3s0): 192.168.1.1 fd00::53\n");
        fake.answer({"resolvectl", "dns", "wlp2s0"}, 0, "Link 3 (wlp2s0):\n");
        fake.answer({"resolvectl", "dns", "veth4c1d"}, 0, "");
    }

    Argvs linux_takeover_argvs(const Texts& links) const {
        Argvs out{{"ip", "-o", "link", "show", "up"}};
        for (const auto& link : links) {
            out.push_back({"resolvectl", "dns", link});
            out.push_back({"resolvectl", "dns", link, "127.0.0.1"});
            out.push_back({"resolvectl", "domain", link, "~."});
        }
        return out;
    }
};

const char* WINDOWS_STATE = R"({
  "os": "Windows",
  "primary": "127.0.0.1",
  "adapters": {
    "Wi-Fi": {
      "dhcp": true,
      "servers": [
        "192.168.178.1",
        "192.168.178.2"
      ]
    },
    "Ethernet B\u00fcro": {
      "dhcp": false,
      "servers": [
        "10.1.0.53",
        "10.1.0.54"
      ]
    },
    "Ethernet 3": {
      "dhcp": false,
      "servers": [],
      "unknown": true
    },
    "VPN": {
      "dhcp": false,
      "servers": []
    }
  },
  "firewall_rules": [
    "brisvane-doh-block-Cloudflare",
    "brisvane-doh-block-Cloudflare-2",
    "brisvane-doh-block-Google",
    "brisvane-doh-block-Google-2",
    "brisvane-doh-block-Quad9-2",
    "brisvane-doh-block-OpenDNS",
    "brisvane-doh-block-OpenDNS-2",
    "brisvane-doh-block-AdGuard",
    "brisvane-doh-block-AdGuard-2",
    "brisvane-doh-block-NextDNS",
    "brisvane-doh-block-NextDNS-2"
  ]
})";

} // namespace

// --- Windows ---

TEST_F(ResolverTest, WindowsTakeoverRecordsEveryConnectedAdapterAndRestoreReplaysIt) {
    // The fake system name chooses the Windows command set for everything in this test.
    ScopedSystemName windows("Windows");
    answer_windows_machine();
    // Only the Quad9 add fails, by exiting with 1; the fake matches this argv as a prefix of the
    // longer add command.
    fake.answer({"netsh", "advfirewall", "firewall", "add", "rule", "name=brisvane-doh-block-Quad9"}, 1,
                "The rule could not be added.");

    // Returns the recorded state, or nothing when the takeover was undone.
    auto recorded = install_dns_redirect();

    // Every adapter is read and then pinned to the loopback, even Ethernet 3, already on it, and
    // VPN, which had no servers; all 12 adds are still tried after the failed one, and the flush
    // comes last.
    Argvs expected{{"netsh", "interface", "ipv4", "show", "interfaces"}};
    for (const std::string adapter : {"Wi-Fi", "Ethernet Büro", "Ethernet 3", "VPN"}) {
        expected.push_back(netsh_dns("show", adapter, {}));
        expected.push_back(set_static(adapter, "127.0.0.1"));
    }
    append(expected, fw_add_all());
    expected.push_back({"ipconfig", "/flushdns"});
    EXPECT_EQ(fake.argvs(), expected);
    // A rule whose add failed is not recorded, so the restore will not delete somebody else's rule.
    EXPECT_EQ(read_text(state_file()), WINDOWS_STATE);
    ASSERT_TRUE(recorded.has_value());
    // The returned state equals the record that was written to disk.
    EXPECT_EQ(*recorded, DnsState::from_json(ordered_json::parse(WINDOWS_STATE)));
    // The success line goes to notify.log under the test's HOME.
    EXPECT_TRUE(logged("System DNS redirected to 127.0.0.1"));

    // The summary shows DHCP for the DHCP adapter, each recorded server once, ? for the unknown
    // adapter, and the primary in the last field.
    EXPECT_EQ(dns_state_summary(),
              (DnsStateSummary{
                  true, {"DHCP", "192.168.178.1", "192.168.178.2", "10.1.0.53", "10.1.0.54", "?"}, "127.0.0.1"}));
    // Upstream servers leave out the DHCP and ? markers and keep the four recorded addresses in
    // record order.
    EXPECT_EQ(current_upstream_dns(), (Texts{"192.168.178.1", "192.168.178.2", "10.1.0.53", "10.1.0.54"}));

    fake.clear();
    // Ethernet 3 has no known servers, so restore asks for its config and takes the gateway from
    // that output.
    fake.answer({"netsh", "interface", "ipv4", "show", "config", "name=Ethernet 3"}, 0,
                fixture("netsh_config_static.txt"));
    EXPECT_TRUE(restore_dns_redirect());

    // Restore follows the record: the DHCP adapter goes back to dhcp, a static list is set as
    // primary and then added one address at a time, and an empty list is set to none.
    expected = {
        netsh_dns("set", "Wi-Fi", {"dhcp"}),
        set_static("Ethernet Büro", "10.1.0.53"),
        netsh_dns("add", "Ethernet Büro", {"10.1.0.54", "validate=no"}),
        {"netsh", "interface", "ipv4", "show", "config", "name=Ethernet 3"},
        set_static("Ethernet 3", "192.168.1.1"),
        netsh_dns("set", "VPN", {"static", "none", "validate=no"}),
    };
    // Only the 11 recorded rules are deleted, so a Quad9 rule that someone else owns is left in
    // place.
    for (const auto& tag : DOH_TAGS)
        if (tag != "Quad9") expected.push_back(fw_delete(tag));
    expected.push_back({"ipconfig", "/flushdns"});
    EXPECT_EQ(fake.argvs(), expected);
    // The record is deleted once it has been replayed.
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_TRUE(logged("restore Ethernet 3: original DNS unknown, using gateway 192.168.1.1"));
    EXPECT_TRUE(logged("System DNS restored"));

    // A second restore finds nothing and does nothing.
    fake.clear();
    // The first restore deleted the record, so false here means there was nothing to restore.
    EXPECT_FALSE(restore_dns_redirect());
    EXPECT_TRUE(fake.argvs().empty());
}

TEST_F(ResolverTest, UnknownAdapterIsRestoredThroughItsGatewayOrDhcp) {
    struct Case {
        std::string name;
        std::optional<std::string> config; // absent: netsh cannot be started
        Argv expected;
        std::string message;
    };
    // Both messages name the adapter; the gateway form ends with the address it used.
    const std::string unknown_gw = "restore Ethernet 3: original DNS unknown, using gateway ";
    const std::string unknown_dhcp = "restore Ethernet 3: original DNS unknown, falling back to DHCP";
    // A gateway in the config, including the localised output, becomes the static server. An
    // address from DHCP, a static address without a gateway line, or netsh failing to start all
    // fall back to dhcp.
    const std::vector<Case> cases = {
        {"static address and gateway", fixture("netsh_config_static.txt"), set_static("Ethernet 3", "192.168.1.1"),
         unknown_gw + "192.168.1.1"},
        {"localised static", fixture("netsh_config_static_de.txt"), set_static("Ethernet 3", "10.0.5.1"),
         unknown_gw + "10.0.5.1"},
        {"address from DHCP", fixture("netsh_config_dhcp.txt"), netsh_dns("set", "Ethernet 3", {"dhcp"}), unknown_dhcp},
        {"static without gateway",
         "    DHCP enabled:                         No\r\n"
         "    IP Address:                           192.168.1.50\r\n",
         netsh_dns("set", "Ethernet 3", {"dhcp"}), unknown_dhcp},
        {"netsh missing", std::nullopt, netsh_dns("set", "Ethernet 3", {"dhcp"}), unknown_dhcp},
    };
    ScopedSystemName windows("Windows");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh runner for each case, so argvs hold only that case's three commands.
        RecordingRunner runner;
        ScopedRunner use(runner);
        Argv show{"netsh", "interface", "ipv4", "show", "config", "name=Ethernet 3"};
        if (c.config)
            runner.answer(show, 0, *c.config);
        else
            runner.fail_to_start(show);
        // The record marks only Ethernet 3 unknown and lists no firewall rules, so restore runs
        // the lookup, one set command and the flush.
        write_text(state_file(), R"({"os": "Windows", "primary": "127.0.0.1",
            "adapters": {"Ethernet 3": {"dhcp": false, "servers": [], "unknown": true}}, "firewall_rules": []})");
        restore_dns_redirect();
        EXPECT_EQ(runner.argvs(), (Argvs{show, c.expected, {"ipconfig", "/flushdns"}}));
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(ResolverTest, ParseWinDnsservers) {
    struct Case {
        std::string name;
        std::string out;
        AdapterSnapshot expected;
    };
    // Expected: a DHCP flag taken from the label and the IPv4 addresses in order with repeats
    // dropped; the static_ipv6 fixture shows the IPv6 line gives nothing.
    const std::vector<Case> cases = {
        {"two servers from DHCP across two lines",
         fixture("netsh_dnsservers_dhcp.txt"),
         {true, {"192.168.178.1", "192.168.178.2"}}},
        {"static, an IPv6 line with a zone, a repeat",
         fixture("netsh_dnsservers_static_ipv6.txt"),
         {false, {"10.1.0.53", "10.1.0.54"}}},
        {"static loopback", fixture("netsh_dnsservers_loopback.txt"), {false, {"127.0.0.1"}}},
        {"none", fixture("netsh_dnsservers_none.txt"), {false, {}}},
        {"localised label",
         "    \xc3\x9c"
         "ber DHCP konfigurierte DNS-Server: 10.0.0.1\r\n",
         {true, {"10.0.0.1"}}},
        {"whole words only, not range-checked",
         "x 1234.5.6.78 300.1.2.3 10.0.0.1/24 a1.2.3.4\n",
         {false, {"300.1.2.3", "10.0.0.1"}}},
        {"empty", "", {false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing alone runs no command.
        EXPECT_EQ(parse_win_dnsservers(c.out), c.expected);
    }
}

TEST_F(ResolverTest, ParseWinInterfacesKeepsConnectedAdaptersButLoopback) {
    // Keeps the connected rows minus the loopback, in listing order.
    EXPECT_EQ(parse_win_interfaces(fixture("netsh_show_interfaces.txt")),
              (Texts{"Wi-Fi", "Ethernet Büro", "Ethernet 3", "VPN"}));
    // The localised listing yields no adapters.
    EXPECT_EQ(parse_win_interfaces(fixture("netsh_show_interfaces_de.txt")), Texts{});
    // The name is all text after the fourth column, trimmed at both ends but keeping inner spaces;
    // a connected row with no name is dropped.
    EXPECT_EQ(parse_win_interfaces("  9  5  1500  connected   Spaced   Name  \n  3  5  1500  connected\n"),
              Texts{"Spaced   Name"});
}

TEST_F(ResolverTest, NoAdapterFoundStillRecordsAnEmptyTakeoverAndAddsTheFirewallRules) {
    ScopedSystemName windows("Windows");
    // The localised listing parses to no adapters, so no adapter is read or changed.
    fake.answer({"netsh", "interface", "ipv4", "show", "interfaces"}, 0, fixture("netsh_show_interfaces_de.txt"));

    install_dns_redirect();

    Argvs expected{{"netsh", "interface", "ipv4", "show", "interfaces"}};
    append(expected, fw_add_all());
    expected.push_back({"ipconfig", "/flushdns"});
    EXPECT_EQ(fake.argvs(), expected);
    // With no adapters the record still holds an empty adapters object and all 12 rule names.
    auto state = ordered_json::parse(read_text(state_file()));
    EXPECT_EQ(state["adapters"], ordered_json::object());
    EXPECT_EQ(state["firewall_rules"].size(), DOH_TAGS.size());
    EXPECT_TRUE(logged("System DNS redirected to 127.0.0.1"));
    // The record counts as active even though it lists no servers.
    EXPECT_EQ(dns_state_summary(), (DnsStateSummary{true, {}, "127.0.0.1"}));
}

TEST_F(ResolverTest, WindowsTakeoverFailingMidwayIsUndoneFromWhatItDid) {
    ScopedSystemName windows("Windows");
    // A single adapter, so the takeover reaches the firewall rules just after setting Wi-Fi.
    fake.answer({"netsh", "interface", "ipv4", "show", "interfaces"}, 0,
                "  14          25        1500  connected     Wi-Fi\r\n");
    fake.answer(netsh_dns("show", "Wi-Fi", {}), 0, fixture("netsh_dnsservers_dhcp.txt"));
    // Cloudflare and Cloudflare-2 are already added when the Google add fails to start, which
    // aborts the takeover.
    fake.fail_to_start({"netsh", "advfirewall", "firewall", "add", "rule", "name=brisvane-doh-block-Google"},
                       "[Errno 12] Cannot allocate memory: 'netsh'");
    // Takes the snapshot at the moment the undo puts Wi-Fi back on DHCP.
    fake.when = [](const Argv& argv) { return argv == netsh_dns("set", "Wi-Fi", {"dhcp"}); };

    // A takeover that was undone returns no state.
    EXPECT_FALSE(install_dns_redirect().has_value());

    // The record on disk during the undo names exactly what had been changed.
    ASSERT_TRUE(fake.seen.has_value());
    auto on_disk = ordered_json::parse(*fake.seen);
    // The snapshot holds Wi-Fi and only the two rules whose add succeeded, nothing about Google.
    EXPECT_EQ(on_disk["adapters"].dump(), R"({"Wi-Fi":{"dhcp":true,"servers":["192.168.178.1","192.168.178.2"]}})");
    EXPECT_EQ(on_disk["firewall_rules"],
              (ordered_json{"brisvane-doh-block-Cloudflare", "brisvane-doh-block-Cloudflare-2"}));
    auto argvs = fake.argvs();
    // The last four commands are the undo: it reverses only what the snapshot lists and then
    // flushes.
    Argvs undo(argvs.end() - 4, argvs.end());
    EXPECT_EQ(undo, (Argvs{netsh_dns("set", "Wi-Fi", {"dhcp"}),
                           fw_delete("Cloudflare"),
                           fw_delete("Cloudflare-2"),
                           {"ipconfig", "/flushdns"}}));
    // The runner's error text is logged before the undo; the success line never appears, and the
    // record is removed at the end.
    EXPECT_TRUE(logged("install_dns_redirect failed mid-way: [Errno 12] Cannot allocate memory: 'netsh' "
                       "\xe2\x80\x94 restoring"));
    EXPECT_TRUE(logged("System DNS restored"));
    EXPECT_FALSE(logged("System DNS redirected"));
    EXPECT_FALSE(fs::exists(state_file()));
}

// --- macOS ---

TEST_F(ResolverTest, MacTakeoverRecordsEnabledServicesAndRestoresWithAddressesOrEmpty) {
    ScopedSystemName mac("Darwin");
    // Three enabled services; per ParseMacOutput the listing's first line is an explanation and is
    // skipped.
    fake.answer({"networksetup", "-listallnetworkservices"}, 0, fixture("networksetup_listallnetworkservices.txt"));
    fake.answer({"networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, 0,
                fixture("networksetup_getdnsservers_none.txt"));
    fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, 0, fixture("networksetup_getdnsservers_wifi.txt"));
    // An empty answer records the service with no servers, the same as the fixture that reports
    // none.
    fake.answer({"networksetup", "-getdnsservers", "Thunderbolt Bridge"}, 0, "");

    install_dns_redirect();

    // The macOS flush is two commands and follows both the takeover and the restore.
    const Argvs flush{{"dscacheutil", "-flushcache"}, {"killall", "-HUP", "mDNSResponder"}};
    Argvs expected{{"networksetup", "-listallnetworkservices"}};
    for (const std::string service : {"USB 10/100/1000 LAN", "Wi-Fi", "Thunderbolt Bridge"}) {
        expected.push_back({"networksetup", "-getdnsservers", service});
        expected.push_back({"networksetup", "-setdnsservers", service, "127.0.0.1"});
    }
    append(expected, flush);
    EXPECT_EQ(fake.argvs(), expected);
    EXPECT_EQ(read_text(state_file()), R"({
  "os": "Darwin",
  "primary": "127.0.0.1",
  "services": {
    "USB 10/100/1000 LAN": [],
    "Wi-Fi": [
      "192.168.1.1",
      "2001:db8::53"
    ],
    "Thunderbolt Bridge": []
  }
})");
    // Only the Wi-Fi addresses count as upstream; the empty services add nothing.
    EXPECT_EQ(current_upstream_dns(), (Texts{"192.168.1.1", "2001:db8::53"}));

    fake.clear();
    restore_dns_redirect();
    // A service with no recorded servers gets the literal argument Empty; otherwise all of its
    // addresses go in one command.
    expected = {{"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "Empty"},
                {"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1", "2001:db8::53"},
                {"networksetup", "-setdnsservers", "Thunderbolt Bridge", "Empty"}};
    append(expected, flush);
    EXPECT_EQ(fake.argvs(), expected);
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ResolverTest, ParseMacOutput) {
    EXPECT_EQ(parse_mac_services(fixture("networksetup_listallnetworkservices.txt")),
              (Texts{"USB 10/100/1000 LAN", "Wi-Fi", "Thunderbolt Bridge"}));
    EXPECT_EQ(parse_mac_services("Wi-Fi\n"), Texts{}); // the first line is always the tool's explanation
    EXPECT_EQ(parse_mac_dnsservers(fixture("networksetup_getdnsservers_none.txt")), Texts{});
    // Each line is trimmed and blank lines are dropped.
    EXPECT_EQ(parse_mac_dnsservers(" 10.0.0.1 \n\n  10.0.0.2\n"), (Texts{"10.0.0.1", "10.0.0.2"}));
    // Whitespace alone gives no servers.
    EXPECT_EQ(parse_mac_dnsservers("  \n"), Texts{});
}

// --- Linux and other systems ---

TEST_F(ResolverTest, LinuxTakeoverRoutesEveryLinkToThePrimaryAndRestoreRevertsThem) {
    ScopedSystemName linux_name("Linux");
    // Puts resolvectl on the fake path; without this the final flush is skipped, as
    // FlushDnsCachePerSystem shows.
    fake.install("resolvectl");
    answer_linux_machine();

    install_dns_redirect();

    // Links are taken over in the order the listing gives them.
    Argvs expected = linux_takeover_argvs({"enp3s0", "wlp2s0", "veth4c1d"});
    expected.push_back({"resolvectl", "flush-caches"});
    EXPECT_EQ(fake.argvs(), expected);
    // Links with no servers stay in the record as empty lists, so restore still reverts them.
    EXPECT_EQ(read_text(state_file()), R"({
  "os": "Linux",
  "primary": "127.0.0.1",
  "links": {
    "enp3s0": [
      "192.168.1.1",
      "fd00::53"
    ],
    "wlp2s0": [],
    "veth4c1d": []
  }
})");
    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u); // the tray reads it
    EXPECT_EQ(current_upstream_dns(), (Texts{"192.168.1.1", "fd00::53"}));

    fake.clear();
    restore_dns_redirect();
    // Restore needs no recorded servers: one revert per recorded link in record order, then the
    // flush.
    EXPECT_EQ(fake.argvs(), (Argvs{{"resolvectl", "revert", "enp3s0"},
                                   {"resolvectl", "revert", "wlp2s0"},
                                   {"resolvectl", "revert", "veth4c1d"},
                                   {"resolvectl", "flush-caches"}}));
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ResolverTest, ParseLinuxOutput) {
    EXPECT_EQ(parse_ip_links(fixture("ip_link_show_up.txt")), (Texts{"enp3s0", "wlp2s0", "veth4c1d"}));
    // A line without an index and one with a blank name are dropped; eth1 is kept though nothing
    // follows its name.
    EXPECT_EQ(parse_ip_links("garbage\n3:  : <UP>\n4: eth1\n"), Texts{"eth1"});
    // Servers on continuation lines are collected too, and an IPv6 zone suffix stays attached.
    EXPECT_EQ(parse_resolvectl_dns("Link 2 (enp3s0): 10.0.0.1\n  10.0.0.2 fe80::1%enp3s0\n"),
              (Texts{"10.0.0.1", "10.0.0.2", "fe80::1%enp3s0"}));
    EXPECT_EQ(parse_resolvectl_dns("Link 3 (wlp2s0):\n"), Texts{});
    // An error line gives no servers.
    EXPECT_EQ(parse_resolvectl_dns("Failed to resolve interface \"x\", ignoring\n"), Texts{});
}

TEST_F(ResolverTest, LinuxTakeoverFailingMidwayIsUndoneFromWhatItDid) {
    ScopedSystemName linux_name("Linux");
    answer_linux_machine();
    // Failing the second link's domain step leaves the first link fully taken over and the second
    // with its DNS already set.
    fake.fail_to_start({"resolvectl", "domain", "wlp2s0"}, "[Errno 11] Resource temporarily unavailable");
    // Takes the snapshot at the first revert.
    fake.when = [](const Argv& argv) { return argv.size() > 1 && argv[1] == "revert"; };

    EXPECT_FALSE(install_dns_redirect().has_value());

    ASSERT_TRUE(fake.seen.has_value());
    // Both links that were touched are recorded; veth4c1d is not.
    EXPECT_EQ(ordered_json::parse(*fake.seen)["links"].dump(), R"({"enp3s0":["192.168.1.1","fd00::53"],"wlp2s0":[]})");
    // No flush-caches command is expected, because this test does not put resolvectl on the path.
    Argvs expected = linux_takeover_argvs({"enp3s0", "wlp2s0"});
    expected.push_back({"resolvectl", "revert", "enp3s0"});
    expected.push_back({"resolvectl", "revert", "wlp2s0"});
    EXPECT_EQ(fake.argvs(), expected); // the third link was never touched
    EXPECT_TRUE(logged("install_dns_redirect failed mid-way: [Errno 11] Resource temporarily unavailable"));
    EXPECT_TRUE(logged("System DNS restored"));
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ResolverTest, TakeoverThatCannotRecordItselfIsUndoneAtOnce) {
    ScopedSystemName linux_name("Linux");
    // A base directory that does not exist makes the state write fail after every link was
    // changed.
    ScopedBaseDir missing(dir / "missing");
    answer_linux_machine();

    EXPECT_FALSE(install_dns_redirect().has_value());

    auto argvs = fake.argvs();
    // The last three commands revert all links at once; no flush follows, because resolvectl is
    // not on the path.
    Argvs undo(argvs.end() - 3, argvs.end());
    EXPECT_EQ(undo, (Argvs{{"resolvectl", "revert", "enp3s0"},
                           {"resolvectl", "revert", "wlp2s0"},
                           {"resolvectl", "revert", "veth4c1d"}}));
    // The write failure is logged on its own and again as the reason for the undo.
    EXPECT_TRUE(logged("Failed to write dns_state: [Errno 2]"));
    EXPECT_TRUE(logged("install_dns_redirect failed mid-way: [Errno 2]"));
    EXPECT_FALSE(logged("System DNS redirected"));
}

TEST_F(ResolverTest, LeftoverRecordIsReplayedBeforeTheMachineIsRecordedAfresh) {
    ScopedSystemName linux_name("Linux");
    // A record from an earlier run names eth9, a link that is no longer up.
    write_text(state_file(), R"({"os": "Linux", "primary": "127.0.0.1", "links": {"eth9": ["10.9.9.9"]}})");
    fake.answer({"ip", "-o", "link", "show", "up"}, 0, "2: enp3s0: <BROADCAST,UP> mtu 1500\n");
    fake.answer({"resolvectl", "dns", "enp3s0"}, 0, "Link 2 (enp3s0): 192.168.1.1\n");

    install_dns_redirect();

    // The leftover is replayed first; then the new takeover runs and its record replaces the old
    // one.
    Argvs expected{{"resolvectl", "revert", "eth9"}};
    append(expected, linux_takeover_argvs({"enp3s0"}));
    EXPECT_EQ(fake.argvs(), expected);
    EXPECT_EQ(ordered_json::parse(read_text(state_file()))["links"].dump(), R"({"enp3s0":["192.168.1.1"]})");
    size_t remnants = log_position("dns_state remnants found; restoring before re-applying.");
    size_t restored = log_position("System DNS restored");
    size_t redirected = log_position("System DNS redirected to 127.0.0.1");
    ASSERT_NE(redirected, std::string::npos);
    // If the remnants line were missing, its npos would fail this comparison.
    EXPECT_LT(remnants, restored);
    EXPECT_LT(restored, redirected);
}

// --- The state file ---

TEST_F(ResolverTest, RestoreWithoutARecordDoesNothingAndLeavesAnUnreadableFile) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
        bool logs_failure;
    };
    // A missing file or an empty object is no record and stays silent; text that is not a JSON
    // object is logged as unreadable and left on disk.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false},
        {"empty object", "{}", false},
        {"half written", R"({"os": "Linux", "links": {"eth0)", true},
        {"not an object", R"(["eth0"])", true},
        {"empty file", "", true},
    };
    ScopedSystemName linux_name("Linux");
    // resolvectl is on the path, so a stray flush would show up in argvs; none may.
    fake.install("resolvectl");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is removed in each case so the empty-log check sees only this case.
        fs::remove(home / "notify.log");
        fs::remove(state_file());
        if (c.content) write_text(state_file(), *c.content);
        fake.clear();
        EXPECT_FALSE(restore_dns_redirect());
        EXPECT_TRUE(fake.argvs().empty());
        if (c.content) {
            // An unreadable record is kept as it was, not deleted.
            EXPECT_EQ(read_text(state_file()), *c.content);
        }
        EXPECT_EQ(logged("Failed to read dns_state: "), c.logs_failure);
        // Successful cases write nothing at all to the log.
        EXPECT_EQ(log().empty(), !c.logs_failure);
    }
}

TEST_F(ResolverTest, RestoreFailingPartWayStillDeletesTheRecord) {
    ScopedSystemName linux_name("Linux");
    write_text(state_file(), R"({"os": "Linux", "primary": "127.0.0.1", "links": {"eth0": [], "eth1": []}})");
    // The first revert fails to start, so eth1 is never reverted.
    fake.fail_to_start({"resolvectl", "revert", "eth0"}, "[Errno 2] No such file or directory: 'resolvectl'");

    // Returns true even though the replay stopped partway.
    EXPECT_TRUE(restore_dns_redirect());

    EXPECT_EQ(fake.argvs(), (Argvs{{"resolvectl", "revert", "eth0"}}));
    // The runner's error is logged with the restore prefix, and the success line is not written.
    EXPECT_TRUE(logged("restore_dns_redirect: [Errno 2] No such file or directory: 'resolvectl'"));
    EXPECT_FALSE(logged("System DNS restored"));
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ResolverTest, RestoreFollowsTheSystemThatWasRecorded) {
    struct Case {
        std::string name;
        std::string running;
        std::string record;
        Argvs expected;
    };
    // The record's os chooses the replay, not the running system; a missing or empty os falls back
    // to the running one, and FreeBSD takes the resolvectl path. A null adapter is treated as
    // unknown, a service value that is not an array counts as empty, and a non-string entry is
    // skipped.
    const std::vector<Case> cases = {
        {"recorded system wins",
         "Linux",
         R"({"os": "Darwin", "services": {"Wi-Fi": ["10.0.0.1"]}})",
         {{"networksetup", "-setdnsservers", "Wi-Fi", "10.0.0.1"}}},
        {"missing os means this system",
         "Linux",
         R"({"links": {"eth0": ["10.0.0.1"]}})",
         {{"resolvectl", "revert", "eth0"}}},
        {"empty os means this system",
         "FreeBSD",
         R"({"os": "", "links": {"em0": []}})",
         {{"resolvectl", "revert", "em0"}}},
        // A damaged adapter entry is treated as unknown rather than guessed.
        {"adapter entry of the wrong kind",
         "Linux",
         R"({"os": "Windows", "adapters": {"LAN": null}})",
         {{"netsh", "interface", "ipv4", "show", "config", "name=LAN"}, netsh_dns("set", "LAN", {"dhcp"})}},
        {"values of the wrong kind",
         "Linux",
         R"({"os": "Darwin", "services": {"A": "10.0.0.1", "B": [1, "10.0.0.2"]}})",
         {{"networksetup", "-setdnsservers", "A", "Empty"}, {"networksetup", "-setdnsservers", "B", "10.0.0.2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSystemName running(c.running);
        fake.clear();
        write_text(state_file(), c.record);
        EXPECT_TRUE(restore_dns_redirect());
        auto argvs = fake.argvs();
        // The cache flush belongs to the running system; only the replay is compared.
        std::erase_if(argvs, [](const Argv& a) { return a.size() > 1 && a[1] == "flush-caches"; });
        EXPECT_EQ(argvs, c.expected);
        EXPECT_FALSE(fs::exists(state_file()));
    }
}

TEST_F(ResolverTest, SummaryListsEachRecordedValueOnceInRecordOrder) {
    struct Case {
        std::string name;
        std::optional<std::string> record;
        DnsStateSummary expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {false, {}, ""}},
        {"empty record", "{}", {false, {}, ""}},
        {"DHCP adapter then unknown",
         R"({"os": "Windows", "primary": "127.0.0.1", "adapters": {
            "Wi-Fi": {"dhcp": true, "servers": ["10.0.0.1", "10.0.0.2"]},
            "LAN": {"dhcp": false, "servers": [], "unknown": true}}, "firewall_rules": []})",
         {true, {"DHCP", "10.0.0.1", "10.0.0.2", "?"}, "127.0.0.1"}},
        {"repeats across adapters, services and links",
         R"({"os": "Windows", "primary": "127.0.0.1", "adapters": {
            "A": {"dhcp": true, "servers": ["10.0.0.1"]}, "B": {"dhcp": true, "servers": ["10.0.0.2", "10.0.0.1"]},
            "C": {"dhcp": false, "servers": ["10.0.0.3"]}},
            "services": {"Wi-Fi": ["10.0.0.3", "fd00::1"]}, "links": {"eth0": ["fd00::1", "10.0.0.9"]}})",
         {true, {"DHCP", "10.0.0.1", "10.0.0.2", "10.0.0.3", "fd00::1", "10.0.0.9"}, "127.0.0.1"}},
        {"no primary", R"({"os": "Linux", "links": {}})", {true, {}, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_file());
        if (c.record) write_text(state_file(), *c.record);
        EXPECT_EQ(dns_state_summary(), c.expected);
    }
}

TEST_F(ResolverTest, CurrentUpstreamDnsReadsTheRecordedSystemWithoutThePrimary) {
    struct Case {
        std::string name;
        std::optional<std::string> record;
        Texts expected;
    };
    const std::string all_maps = R"("adapters": {"A": {"dhcp": true, "servers": ["10.0.0.1", "127.0.0.1", ""]},
        "B": {"dhcp": false, "servers": ["10.0.0.2", "10.0.0.1"]}},
        "services": {"Wi-Fi": ["10.0.1.1", "127.0.0.1"]}, "links": {"eth0": ["", "10.0.2.1", "10.0.2.1"]}})";
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}},
        {"Windows", R"({"os": "Windows", "primary": "127.0.0.1", )" + all_maps, {"10.0.0.1", "10.0.0.2"}},
        {"macOS", R"({"os": "Darwin", "primary": "127.0.0.1", )" + all_maps, {"10.0.1.1"}},
        {"Linux", R"({"os": "Linux", "primary": "127.0.0.1", )" + all_maps, {"10.0.2.1"}},
        {"no os", R"({"primary": "10.0.2.1", )" + all_maps, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_file());
        if (c.record) write_text(state_file(), *c.record);
        EXPECT_EQ(current_upstream_dns(), c.expected);
    }
}

// --- Live readings and the cache ---

TEST_F(ResolverTest, ReadSystemDnsLeavesOutLoopbackAndRepeats) {
    struct Case {
        std::string system;
        std::vector<std::pair<Argv, std::string>> answers;
        Texts expected;
    };
    const std::vector<Case> cases = {
        {"Linux",
         {{{"ip", "-o", "link", "show", "up"}, fixture("ip_link_show_up.txt")},
          {{"resolvectl", "dns", "enp3s0"}, "Link 2 (enp3s0): 127.0.0.53 192.168.1.1 ::1 fd00::53\n"},
          {{"resolvectl", "dns", "wlp2s0"}, "Link 3 (wlp2s0): 192.168.1.1 127.1.2.3 10.8.0.1\n"}},
         {"192.168.1.1", "fd00::53", "10.8.0.1"}},
        {"Windows",
         {{{"netsh", "interface", "ipv4", "show", "interfaces"}, fixture("netsh_show_interfaces.txt")},
          {netsh_dns("show", "Wi-Fi", {}), fixture("netsh_dnsservers_dhcp.txt")},
          {netsh_dns("show", "Ethernet Büro", {}), fixture("netsh_dnsservers_static_ipv6.txt")},
          {netsh_dns("show", "Ethernet 3", {}), fixture("netsh_dnsservers_loopback.txt")}},
         {"192.168.178.1", "192.168.178.2", "10.1.0.53", "10.1.0.54"}},
        {"Darwin",
         {{{"networksetup", "-listallnetworkservices"}, fixture("networksetup_listallnetworkservices.txt")},
          {{"networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, "127.0.0.1\n"},
          {{"networksetup", "-getdnsservers", "Wi-Fi"}, fixture("networksetup_getdnsservers_wifi.txt")}},
         {"192.168.1.1", "2001:db8::53"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        ScopedSystemName system(c.system);
        RecordingRunner runner;
        ScopedRunner use(runner);
        for (const auto& [prefix, output] : c.answers)
            runner.answer(prefix, 0, output);
        EXPECT_EQ(read_system_dns(), c.expected);
        // Reading changes nothing: only the listing commands ran.
        for (const auto& argv : runner.argvs()) {
            // A command counts as a read if it is a netsh or ip show, one of the two networksetup
            // queries, or resolvectl with exactly three words, such as resolvectl dns link.
            bool listing = (argv.size() > 3 && argv[3] == "show") || argv[1] == "-listallnetworkservices" ||
                           argv[1] == "-getdnsservers" || (argv[0] == "resolvectl" && argv.size() == 3);
            EXPECT_TRUE(listing) << argv[0] << " " << argv[1];
        }
    }
}

TEST_F(ResolverTest, EnumerationFailuresAreLoggedAndChangeNothing) {
    struct Case {
        std::string system;
        Argv command;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Windows", {"netsh", "interface", "ipv4", "show", "interfaces"}, "Failed to enumerate adapters: "},
        {"Darwin", {"networksetup", "-listallnetworkservices"}, "Failed to enumerate services: "},
        {"Linux", {"ip", "-o", "link", "show", "up"}, "Failed to enumerate links: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        ScopedSystemName system(c.system);
        RecordingRunner runner;
        ScopedRunner use(runner);
        // Failing only the program name makes the tool's listing command fail to start.
        runner.fail_to_start({c.command[0]});
        // The failure gives an empty list rather than an error, and it is logged with its
        // system-specific prefix.
        EXPECT_EQ(read_system_dns(), Texts{});
        EXPECT_TRUE(logged(c.message + "No such file or directory"));
    }
}

TEST_F(ResolverTest, FlushDnsCachePerSystem) {
    struct Case {
        std::string system;
        bool resolvectl_on_path;
        Argvs expected;
    };
    // Linux runs a flush only when resolvectl is on the path; FreeBSD runs none.
    const std::vector<Case> cases = {
        {"Windows", false, {{"ipconfig", "/flushdns"}}},
        {"Darwin", false, {{"dscacheutil", "-flushcache"}, {"killall", "-HUP", "mDNSResponder"}}},
        {"Linux", true, {{"resolvectl", "flush-caches"}}},
        {"Linux", false, {}},
        {"FreeBSD", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system + (c.resolvectl_on_path ? " with resolvectl" : ""));
        ScopedSystemName system(c.system);
        RecordingRunner runner;
        ScopedRunner use(runner);
        if (c.resolvectl_on_path) runner.install("resolvectl");
        flush_dns_cache();
        EXPECT_EQ(runner.argvs(), c.expected);
    }
    ScopedSystemName mac("Darwin");
    // dscacheutil fails to start, so its error is logged and killall never runs.
    fake.fail_to_start({"dscacheutil"});
    flush_dns_cache(); // never fails; the second step is skipped
    EXPECT_EQ(fake.argvs(), (Argvs{{"dscacheutil", "-flushcache"}}));
    EXPECT_TRUE(logged("flush_dns_cache failed: No such file or directory"));
}

// --- The legacy hosts-file section ---

TEST_F(ResolverTest, LegacyHostsSectionsAreRemovedByteForByte) {
    struct Case {
        std::string name;
        std::string before;
        std::optional<std::string> after; // absent: the file must not be rewritten
    };
    const std::string B = "# BEGIN brisvane-dns-block", E = "# END brisvane-dns-block";
    // Each complete BEGIN to END section goes together with one line break, whatever its style. A
    // begin with no end, or an end before any begin, leaves the file untouched. Trace: in a B E
    // blank b, removing B and E with their breaks leaves a, blank, b.
    const std::vector<Case> cases = {
        {"CRLF", "127.0.0.1 localhost\r\n" + B + "\r\n0.0.0.0 a.example\r\n" + E + "\r\n::1 localhost\r\n",
         "127.0.0.1 localhost\r\n::1 localhost\r\n"},
        {"LF, section at the end without a line break", "a\n\n" + B + "\n0.0.0.0 x\n" + E, "a\n\n"},
        {"two sections, mixed endings kept", B + "\nx\n" + E + "\nkeep\r\n" + B + "\r\ny\r\n" + E + "\r\n\r\nz",
         "keep\r\n\r\nz"},
        {"only one line break goes", "a\n" + B + "\n" + E + "\n\nb\n", "a\n\nb\n"},
        {"complete section then a lone begin", "a\n" + B + "\n" + E + "\nb\n" + B + "\nc\n", "a\nb\n" + B + "\nc\n"},
        {"begin marker only", "127.0.0.1 localhost\r\n" + B + "\r\n0.0.0.0 a.example\r\n", std::nullopt},
        {"end before begin", E + "\n" + B + "\n", std::nullopt},
        {"no marker", "127.0.0.1 localhost\n" + E + "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so the entry count below sees only this file.
        TempDir etc;
        fs::path hosts = etc / "hosts";
        write_text(hosts, c.before);
        ::chmod(hosts.c_str(), 0644);
        struct stat before {};
        ::stat(hosts.c_str(), &before);
        fs::remove(home / "notify.log");

        // Takes the hosts path explicitly, so the real system file is never touched.
        cleanup_legacy_hosts_block(hosts);

        struct stat after {};
        ::stat(hosts.c_str(), &after);
        EXPECT_EQ(read_text(hosts), c.after.value_or(c.before));
        EXPECT_EQ(after.st_ino == before.st_ino, !c.after.has_value()); // rewritten only when something went
        // A rewrite keeps the file's 0644 mode.
        EXPECT_EQ(after.st_mode & 0777, 0644u);
        // Only hosts remains in the directory, so a rewrite leaves no extra file beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(etc.path()), fs::directory_iterator()), 1);
        // The removal is logged only when a section actually went.
        EXPECT_EQ(logged("Removed legacy hosts-file DNS block"), c.after.has_value());
    }
}

TEST_F(ResolverTest, LegacyHostsCleanupFailuresAreLogged) {
    // A missing hosts file is skipped without a log line.
    cleanup_legacy_hosts_block(dir / "absent"); // a missing file is not a failure
    EXPECT_EQ(log(), "");
    cleanup_legacy_hosts_block(dir.path()); // a directory cannot be read as a file
    EXPECT_TRUE(logged("cleanup_legacy_hosts_block failed: [Errno 21]"));
}

TEST_F(ResolverTest, DefaultHostsPathPerSystem) {
    const char* saved = std::getenv("WINDIR");
    std::string saved_windir = saved ? saved : "";
    {
        ScopedSystemName windows("Windows");
        unsetenv("WINDIR");
        // Without WINDIR the path is built under C:\Windows; with WINDIR set it is built under
        // that value.
        EXPECT_EQ(default_hosts_path(), fs::path("C:\\Windows") / "System32" / "drivers" / "etc" / "hosts");
        setenv("WINDIR", "D:\\WIN", 1);
        EXPECT_EQ(default_hosts_path(), fs::path("D:\\WIN") / "System32" / "drivers" / "etc" / "hosts");
    }
    ScopedSystemName linux_name("Linux");
    // Any other system uses /etc/hosts.
    EXPECT_EQ(default_hosts_path(), fs::path("/etc/hosts"));
    // WINDIR is put back, or unset again, so later tests see the environment as it was.
    if (saved)
        setenv("WINDIR", saved_windir.c_str(), 1);
    else
        unsetenv("WINDIR");
}
