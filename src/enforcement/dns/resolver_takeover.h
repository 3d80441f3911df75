#pragma once

// Points the machine's resolver at the local proxy and gives it back, on Windows (netsh), macOS (networksetup)
// and everything else (resolvectl), recording what was there in dns_state.json so any later process can undo
// the change. Every change goes through runner(); every failure is logged, never passed on.

#include "shared/json_format.h"
#include "shared/paths.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane {

inline constexpr const char* DNS_STATE_FILE_NAME = "dns_state.json";
inline constexpr const char* DEFAULT_PRIMARY_DNS = "127.0.0.1";
inline constexpr const char* FIREWALL_RULE_PREFIX = "brisvane-doh-block";
inline constexpr const char* LEGACY_HOSTS_BEGIN = "# BEGIN brisvane-dns-block";
inline constexpr const char* LEGACY_HOSTS_END = "# END brisvane-dns-block";

// Public resolvers that browsers reach over HTTPS around the system resolver; blocked in the firewall on
// Windows while the takeover is in place.
struct DohEndpoint {
    const char* address;
    const char* tag;
};
inline constexpr DohEndpoint DOH_ENDPOINTS[] = {
    {"1.1.1.1", "Cloudflare"},     {"1.0.0.1", "Cloudflare-2"},
    {"8.8.8.8", "Google"},         {"8.8.4.4", "Google-2"},
    {"9.9.9.9", "Quad9"},          {"149.112.112.112", "Quad9-2"},
    {"208.67.222.222", "OpenDNS"}, {"208.67.220.220", "OpenDNS-2"},
    {"94.140.14.14", "AdGuard"},   {"94.140.15.15", "AdGuard-2"},
    {"45.90.28.0", "NextDNS"},     {"45.90.30.0", "NextDNS-2"},
};

// What a Windows adapter had before the takeover.
struct AdapterSnapshot {
    bool dhcp = false;
    std::vector<std::string> servers; // IPv4, in order, once each
    bool unknown = false;             // its only resolver was the primary itself, set statically

    bool operator==(const AdapterSnapshot&) const = default;
};

// Name -> value in the order recorded.
template <class T> using NamedList = std::vector<std::pair<std::string, T>>;

// The content of dns_state.json.
struct DnsState {
    std::string os;                               // system_name() when the takeover was made
    std::string primary;                          // the resolver put in place
    NamedList<AdapterSnapshot> adapters;          // Windows
    std::vector<std::string> firewall_rules;      // Windows: rules that were added
    NamedList<std::vector<std::string>> services; // macOS
    NamedList<std::vector<std::string>> links;    // Linux and any other system

    bool operator==(const DnsState&) const = default;

    // The file's layout: "os", "primary", then the keys of the record's own platform.
    ordered_json to_json() const;
    // Lenient: values of the wrong kind count as absent; an adapter entry that is not an object counts as
    // "unknown", so its restore falls back to the gateway or DHCP instead of guessing servers.
    static DnsState from_json(const ordered_json& record);
};

// What the tray shows: whether a takeover is recorded, the recorded resolvers, and the primary.
struct DnsStateSummary {
    bool armed = false;
    std::vector<std::string> recorded;
    std::string primary;

    bool operator==(const DnsStateSummary&) const = default;
};

// --- Takeover and restore (run by the service as root / SYSTEM) ---

// Records every active adapter, service or link and points it at `primary`. A leftover record is replayed
// first. Gives the record written, or nothing when the takeover failed part-way and was undone at once.
std::optional<DnsState> install_dns_redirect(const std::string& primary = DEFAULT_PRIMARY_DNS);

// Replays dns_state.json and deletes it; safe at any time. True when there was a record to replay (the file
// is then gone even if the replay failed part-way); false when there was nothing or the file was unreadable.
bool restore_dns_redirect();

// Empties the operating system's DNS cache; failures are logged.
void flush_dns_cache();

// The hosts file older installations wrote a block section into.
fs::path default_hosts_path();

// Removes every legacy block section from the hosts file, byte for byte, through a temporary file and a rename.
void cleanup_legacy_hosts_block(const fs::path& hosts = default_hosts_path());

// --- Readers (change nothing; the tray calls them too) ---

// The machine's live resolvers, loopback ones left out.
std::vector<std::string> read_system_dns();

// The resolvers recorded in dns_state.json for the record's platform, without the primary.
std::vector<std::string> current_upstream_dns();

DnsStateSummary dns_state_summary();

fs::path dns_state_path();

// --- Parsers of tool output (plain functions over text) ---

// Every whole-word dotted quad in `text`, left to right; the numbers are not range-checked.
std::vector<std::string> find_ipv4_addresses(std::string_view text);

// `netsh interface ipv4 show dnsservers`: "dhcp" anywhere; IPv4 addresses anywhere in lines without "%".
AdapterSnapshot parse_win_dnsservers(std::string_view out);

// `netsh interface ipv4 show interfaces`: connected adapters other than the loopback pseudo-interface.
std::vector<std::string> parse_win_interfaces(std::string_view out);

// `netsh interface ipv4 show config`: whether the address comes from DHCP, and the default gateway.
struct WinIpConfig {
    bool dhcp_ip = true;
    std::string gateway;

    bool operator==(const WinIpConfig&) const = default;
};
WinIpConfig parse_win_ip_config(std::string_view out);

// `networksetup -listallnetworkservices`: enabled services (the explanatory first line skipped).
std::vector<std::string> parse_mac_services(std::string_view out);

// `networksetup -getdnsservers SERVICE`: the addresses, none for the "aren't any" sentence.
std::vector<std::string> parse_mac_dnsservers(std::string_view out);

// `ip -o link show up`: link names except "lo".
std::vector<std::string> parse_ip_links(std::string_view out);

// `resolvectl dns LINK`: the addresses after the first ":".
std::vector<std::string> parse_resolvectl_dns(std::string_view out);

} // namespace brisvane
