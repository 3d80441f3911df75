/*
 * Points the system resolver of each active adapter, network service or link at one primary
 * address, and later puts the earlier settings back. Before or while each change is made, the
 * earlier settings go into a DnsState that is written as a JSON record, so a later process can
 * undo the takeover from that file. Restoring replays the record and then deletes it. Every system
 * change goes through external tools run by runner(), whose text output the parsers here turn into
 * names and addresses. Windows also gets outbound firewall rules for the DoH endpoints. A separate
 * routine strips an older hosts-file block.
 */
#include "enforcement/dns/resolver_takeover.h"

#include "shared/atomic_file.h"
#include "shared/command_runner.h"
#include "shared/log.h"
#include "shared/state.h"
#include "shared/sysname.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace brisvane {
namespace {

// The same six characters that std::isspace accepts in the C locale.
constexpr const char* _WHITESPACE = " \t\n\r\f\v";

// A command that could not be started at all; what() is the runner's reason.
struct CommandFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool _contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string _lower(std::string_view text) {
    std::string out(text);
    // Each char goes through unsigned char, so bytes above 0x7F are valid arguments to
    // std::tolower.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::string _trim(std::string_view text) {
    size_t b = text.find_first_not_of(_WHITESPACE);
    // A text of only white space gives the empty string.
    if (b == std::string_view::npos) return "";
    size_t e = text.find_last_not_of(_WHITESPACE);
    return std::string(text.substr(b, e - b + 1));
}

// Splits at "\n", "\r\n" and a lone "\r", as the tools of all three systems end their lines.
std::vector<std::string_view> _lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Empty lines between two terminators are kept as empty views, and a final terminator adds no
    // empty line. Example: 'a\r\nb\rc\n' gives a, b, c.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        out.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Splits on runs of white space into at most `max_fields` fields, the last holding the rest of the text.
std::vector<std::string> _split(std::string_view text, size_t max_fields = SIZE_MAX) {
    std::vector<std::string> out;
    size_t pos = text.find_first_not_of(_WHITESPACE);
    while (pos != std::string_view::npos) {
        // Once only one field is left to fill, the rest of the line becomes that field, so a name
        // with inner spaces stays whole. Example: splitting '1 25 1500 connected Wi-Fi 2' into 5
        // fields gives 'Wi-Fi 2' as the last field.
        if (out.size() + 1 == max_fields) {
            out.push_back(_trim(text.substr(pos)));
            break;
        }
        size_t end = text.find_first_of(_WHITESPACE, pos);
        out.push_back(std::string(text.substr(pos, end == std::string_view::npos ? end : end - pos)));
        pos = end == std::string_view::npos ? end : text.find_first_not_of(_WHITESPACE, end);
    }
    return out;
}

void _add_once(std::vector<std::string>& list, const std::string& value) {
    // A linear search that keeps the order of first appearance.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

template <class T> void _put(NamedList<T>& list, const std::string& name, T value) {
    // A linear search by name; an existing entry keeps its place and only its value is replaced.
    for (auto& [key, existing] : list) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    list.emplace_back(name, std::move(value));
}

// The OS is recognized by a substring of the system name. Any name with neither marker takes the
// Linux path.
bool _os_is_windows(std::string_view os) {
    return _contains(os, "Windows");
}
bool _os_is_macos(std::string_view os) {
    return _contains(os, "Darwin");
}

// --- Running tools ---

RunResult _run(const std::vector<std::string>& argv, bool capture = false) {
    RunOptions options;
    options.output = capture ? Output::Capture : Output::Discard;
    // Only a tool that could not be started throws. A tool that ran but failed returns its exit
    // code, which most callers here do not check.
    RunResult r = runner().run(argv, options);
    if (!r.started) throw CommandFailed(r.error.empty() ? "cannot start " + argv.front() : r.error);
    return r;
}

std::string _capture(const std::vector<std::string>& argv) {
    return _run(argv, true).output;
}

// --- The state file ---

struct StateWriteFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The parsed record; an empty object when there is none or it cannot be read (the latter logged).
ordered_json _load_dns_state() {
    fs::path path = dns_state_path();
    try {
        std::error_code ec;
        // A missing file is the normal unarmed case and is not logged. Any other status problem is
        // left to read_file, whose failure is logged below.
        if (fs::status(path, ec).type() == fs::file_type::not_found) return ordered_json::object();
        ordered_json record = parse_json(read_file(path));
        // A record that parses but is not an object is treated like an unreadable one.
        if (!record.is_object()) throw std::runtime_error("not a JSON object: '" + path.string() + "'");
        return record;
    } catch (const std::exception& e) {
        notify(std::string("Failed to read dns_state: ") + e.what());
        return ordered_json::object();
    }
}

void _write_dns_state(const DnsState& state) {
    // World-readable: the tray reads it to show what is recorded.
    write_file_atomic(dns_state_path(), dump_json(state.to_json(), JsonStyle::Indent2Ascii),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

bool _save_dns_state(const DnsState& state) {
    // Logs instead of throwing; used where a failed write must not stop the undo.
    try {
        _write_dns_state(state);
        return true;
    } catch (const std::exception& e) {
        notify(std::string("Failed to write dns_state: ") + e.what());
        return false;
    }
}

void _delete_dns_state() {
    fs::path path = dns_state_path();
    std::error_code ec;
    // A file that is already gone is not reported.
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        notify("Failed to delete dns_state: " + errno_message(ec.value(), path));
}

// --- Windows ---

std::vector<std::string> _win_adapters_with_ipv4() {
    // A failed enumeration gives no adapters, so takeover and system-DNS reading then touch
    // nothing on Windows.
    try {
        return parse_win_interfaces(_capture({"netsh", "interface", "ipv4", "show", "interfaces"}));
    } catch (const std::exception& e) {
        notify(std::string("Failed to enumerate adapters: ") + e.what());
        return {};
    }
}

AdapterSnapshot _win_read_dns(const std::string& adapter) {
    try {
        return parse_win_dnsservers(_capture({"netsh", "interface", "ipv4", "show", "dnsservers", "name=" + adapter}));
    } catch (const std::exception& e) {
        notify("Failed to read DNS for " + adapter + ": " + e.what());
        // An unreadable adapter is recorded as DHCP, so its later restore hands DNS back to DHCP.
        return AdapterSnapshot{.dhcp = true};
    }
}

WinIpConfig _win_read_ip_config(const std::string& adapter) {
    try {
        return parse_win_ip_config(_capture({"netsh", "interface", "ipv4", "show", "config", "name=" + adapter}));
    } catch (const std::exception&) {
        // With an empty gateway, _win_restore_dns takes the DHCP branch for an unknown original.
        return {};
    }
}

void _win_set_dns_static(const std::string& adapter, const std::string& address) {
    _run({"netsh", "interface", "ipv4", "set", "dnsservers", "name=" + adapter, "static", address, "primary",
          "validate=no"});
}

void _win_set_dns_dhcp(const std::string& adapter) {
    _run({"netsh", "interface", "ipv4", "set", "dnsservers", "name=" + adapter, "dhcp"});
}

void _win_restore_dns(const std::string& adapter, const AdapterSnapshot& snapshot) {
    // 'unknown' means the adapter's only static servers were the primary itself. A static-address
    // adapter with a gateway then gets the gateway as resolver; any other adapter gets DHCP.
    if (snapshot.unknown) {
        WinIpConfig config = _win_read_ip_config(adapter);
        if (!config.dhcp_ip && !config.gateway.empty()) {
            notify("restore " + adapter + ": original DNS unknown, using gateway " + config.gateway);
            _win_set_dns_static(adapter, config.gateway);
        } else {
            notify("restore " + adapter + ": original DNS unknown, falling back to DHCP");
            _win_set_dns_dhcp(adapter);
        }
    } else if (snapshot.dhcp) {
        _win_set_dns_dhcp(adapter);
    } else if (snapshot.servers.empty()) {
        _run({"netsh", "interface", "ipv4", "set", "dnsservers", "name=" + adapter, "static", "none", "validate=no"});
    } else {
        // The first server is set as primary and each further one is added after it, keeping the
        // recorded order.
        _win_set_dns_static(adapter, snapshot.servers.front());
        for (size_t i = 1; i < snapshot.servers.size(); ++i)
            _run({"netsh", "interface", "ipv4", "add", "dnsservers", "name=" + adapter, snapshot.servers[i],
                  "validate=no"});
    }
}

// Appends each rule to `added` as soon as it exists, so a failure further on still leaves a record of it.
void _win_add_firewall_rules(std::vector<std::string>& added) {
    for (const auto& endpoint : DOH_ENDPOINTS) {
        std::string rule = std::string(FIREWALL_RULE_PREFIX) + "-" + endpoint.tag;
        // Deleting first keeps a rerun from duplicating the rule. Its result is ignored, since it
        // fails whenever the rule does not exist.
        _run({"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + rule});
        RunResult r =
            _run({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + rule, "dir=out", "action=block",
                  "protocol=TCP", std::string("remoteip=") + endpoint.address, "remoteport=443"});
        // Only rules the tool reports as added are recorded for removal.
        if (r.exit_code == 0) added.push_back(rule);
    }
}

void _win_remove_firewall_rules(const std::vector<std::string>& names) {
    // A delete that cannot be started throws, which ends the removal loop and is logged by
    // _replay's handler.
    for (const auto& rule : names)
        _run({"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + rule});
}

// --- macOS ---

std::vector<std::string> _mac_active_services() {
    try {
        return parse_mac_services(_capture({"networksetup", "-listallnetworkservices"}));
    } catch (const std::exception& e) {
        notify(std::string("Failed to enumerate services: ") + e.what());
        return {};
    }
}

// An unreadable service records no servers, which the replay restores as 'Empty'.
std::vector<std::string> _mac_read_dns(const std::string& service) {
    try {
        return parse_mac_dnsservers(_capture({"networksetup", "-getdnsservers", service}));
    } catch (const std::exception&) {
        return {};
    }
}

// --- Linux and every other system ---

std::vector<std::string> _linux_active_links() {
    try {
        return parse_ip_links(_capture({"ip", "-o", "link", "show", "up"}));
    } catch (const std::exception& e) {
        notify(std::string("Failed to enumerate links: ") + e.what());
        return {};
    }
}

// An unreadable link records no addresses. The replay reverts links without using them.
std::vector<std::string> _linux_read_dns(const std::string& link) {
    try {
        return parse_resolvectl_dns(_capture({"resolvectl", "dns", link}));
    } catch (const std::exception&) {
        return {};
    }
}

// --- Takeover and replay ---

// Changes the system, recording each adapter, service, link or rule in `state` before or as it is changed.
void _take_over(DnsState& state, const std::string& primary) {
    if (_os_is_windows(state.os)) {
        for (const auto& adapter : _win_adapters_with_ipv4()) {
            AdapterSnapshot snapshot = _win_read_dns(adapter);
            bool had_servers = !snapshot.servers.empty();
            std::erase(snapshot.servers, primary);
            snapshot.unknown = snapshot.servers.empty() && !snapshot.dhcp && had_servers;
            // The snapshot is in `state` before the adapter is changed, so a failure at the next
            // step still leaves it to be undone.
            _put(state.adapters, adapter, std::move(snapshot));
            _win_set_dns_static(adapter, primary);
        }
        _win_add_firewall_rules(state.firewall_rules);
    } else if (_os_is_macos(state.os)) {
        for (const auto& service : _mac_active_services()) {
            _put(state.services, service, _mac_read_dns(service));
            _run({"networksetup", "-setdnsservers", service, primary});
        }
    } else {
        for (const auto& link : _linux_active_links()) {
            _put(state.links, link, _linux_read_dns(link));
            _run({"resolvectl", "dns", link, primary});
            // The link becomes the route for every domain, so no other link's resolver is asked first.
            _run({"resolvectl", "domain", link, "~."});
        }
    }
}

void _replay(const DnsState& state) {
    try {
        // A record without 'os' is replayed by the current system's rules.
        std::string os = state.os.empty() ? system_name() : state.os;
        if (_os_is_windows(os)) {
            for (const auto& [adapter, snapshot] : state.adapters)
                _win_restore_dns(adapter, snapshot);
            _win_remove_firewall_rules(state.firewall_rules);
        } else if (_os_is_macos(os)) {
            for (const auto& [service, addresses] : state.services) {
                std::vector<std::string> argv{"networksetup", "-setdnsservers", service};
                // 'Empty' is networksetup's word for clearing the service's server list.
                if (addresses.empty())
                    argv.push_back("Empty");
                else
                    argv.insert(argv.end(), addresses.begin(), addresses.end());
                _run(argv);
            }
        } else {
            // revert drops the link's runtime DNS and domain settings, including the '~.' route,
            // so the recorded addresses are not needed.
            for (const auto& [link, addresses] : state.links)
                _run({"resolvectl", "revert", link});
        }
        flush_dns_cache();
        notify("System DNS restored");
    } catch (const std::exception& e) {
        // The first failing step ends the replay and skips the flush and the 'restored' notice;
        // the caller still deletes the record.
        notify(std::string("restore_dns_redirect: ") + e.what());
    }
}

// Replays a non-empty record and deletes the file whatever happened: a restore is never retried from it.
void _restore_record(const ordered_json& record) {
    _replay(DnsState::from_json(record));
    _delete_dns_state();
}

// --- Lenient reading of the record ---

std::vector<std::string> _texts(const ordered_json& value) {
    std::vector<std::string> out;
    // Non-arrays give an empty list and non-string items are dropped, so a damaged record never
    // throws here.
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string _text(const ordered_json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

const ordered_json& _member(const ordered_json& record, const char* key) {
    // A static null value, so callers can test is_object() or is_array() on a missing key and get
    // false.
    static const ordered_json none;
    auto it = record.find(key);
    return it != record.end() ? *it : none;
}

NamedList<std::vector<std::string>> _address_map(const ordered_json& value) {
    NamedList<std::vector<std::string>> out;
    if (!value.is_object()) return out;
    for (const auto& [name, addresses] : value.items())
        _put(out, name, _texts(addresses));
    return out;
}

} // namespace

// --- DnsState ---

ordered_json DnsState::to_json() const {
    // Only the section for the recorded OS is written. from_json reads all three sections, and the
    // replay chooses by 'os'.
    ordered_json j = ordered_json::object();
    j["os"] = os;
    j["primary"] = primary;
    auto address_map = [](const NamedList<std::vector<std::string>>& list) {
        ordered_json m = ordered_json::object();
        for (const auto& [name, addresses] : list)
            m[name] = addresses;
        return m;
    };
    if (_os_is_windows(os)) {
        ordered_json adapters_json = ordered_json::object();
        for (const auto& [name, snapshot] : adapters) {
            ordered_json s = ordered_json::object();
            s["dhcp"] = snapshot.dhcp;
            s["servers"] = snapshot.servers;
            // 'unknown' is written only when true; a missing key reads back as false.
            if (snapshot.unknown) s["unknown"] = true;
            adapters_json[name] = std::move(s);
        }
        j["adapters"] = std::move(adapters_json);
        j["firewall_rules"] = firewall_rules;
    } else if (_os_is_macos(os)) {
        j["services"] = address_map(services);
    } else {
        j["links"] = address_map(links);
    }
    return j;
}

DnsState DnsState::from_json(const ordered_json& record) {
    DnsState state;
    if (!record.is_object()) return state;
    state.os = _text(record, "os");
    state.primary = _text(record, "primary");
    if (const auto& adapters = _member(record, "adapters"); adapters.is_object()) {
        for (const auto& [name, value] : adapters.items()) {
            // An entry that is not an object restores as unknown, so it goes through the
            // gateway-or-DHCP path.
            AdapterSnapshot snapshot{.unknown = true};
            if (value.is_object()) {
                snapshot.dhcp = json_truthy(_member(value, "dhcp"));
                snapshot.servers = _texts(_member(value, "servers"));
                snapshot.unknown = json_truthy(_member(value, "unknown"));
            }
            _put(state.adapters, name, std::move(snapshot));
        }
    }
    state.firewall_rules = _texts(_member(record, "firewall_rules"));
    state.services = _address_map(_member(record, "services"));
    state.links = _address_map(_member(record, "links"));
    return state;
}

// --- Parsers ---

std::vector<std::string> find_ipv4_addresses(std::string_view text) {
    // Runs of one to three digits, with no range check on each group, and word boundaries so
    // longer digit runs do not match in part.
    static const std::regex ipv4(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
    std::vector<std::string> out;
    for (std::cregex_iterator it(text.data(), text.data() + text.size(), ipv4), end; it != end; ++it)
        out.push_back(it->str());
    return out;
}

AdapterSnapshot parse_win_dnsservers(std::string_view out) {
    AdapterSnapshot snapshot;
    // Any 'dhcp' anywhere in the output, in any case, marks the adapter as DHCP.
    snapshot.dhcp = _contains(_lower(out), "dhcp");
    // The tool prints the first server on its label's line and further ones on lines of their own.
    for (auto line : _lines(out)) {
        if (_contains(line, "%")) continue; // IPv6 with a zone; no IPv4 resolver here
        for (const auto& address : find_ipv4_addresses(line))
            _add_once(snapshot.servers, address);
    }
    return snapshot;
}

std::vector<std::string> parse_win_interfaces(std::string_view out) {
    std::vector<std::string> adapters;
    for (auto line : _lines(out)) {
        auto fields = _split(line, 5);
        if (fields.size() < 5) continue;
        // The columns are Idx, Met, MTU, State and Name. The header and dashed lines fail this
        // state test, so only connected adapters pass.
        if (_lower(fields[3]) != "connected") continue;
        if (_lower(fields[4]) == "loopback pseudo-interface 1") continue;
        adapters.push_back(fields[4]);
    }
    return adapters;
}

WinIpConfig parse_win_ip_config(std::string_view out) {
    WinIpConfig config;
    for (auto raw : _lines(out)) {
        std::string line = _lower(raw);
        // Keywords are matched in English, German and French, the last only for the gateway. Only
        // a line naming both DHCP and 'enabled' sets dhcp_ip.
        if (_contains(line, "dhcp") && (_contains(line, "enabled") || _contains(line, "aktiviert"))) {
            config.dhcp_ip = _contains(line, "yes") || _contains(line, "ja");
        } else if (_contains(line, "gateway") || _contains(line, "passerelle")) {
            auto addresses = find_ipv4_addresses(raw);
            // The first IPv4 address on the gateway line is used.
            if (!addresses.empty()) config.gateway = addresses.front();
        }
    }
    return config;
}

std::vector<std::string> parse_mac_services(std::string_view out) {
    std::vector<std::string> services;
    auto lines = _lines(out);
    // The first line is networksetup's header note and is skipped. A leading '*' marks a disabled
    // service, which is skipped too.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string name = _trim(lines[i]);
        if (!name.empty() && name.front() != '*') services.push_back(name);
    }
    return services;
}

std::vector<std::string> parse_mac_dnsservers(std::string_view out) {
    std::string text = _trim(out);
    std::vector<std::string> servers;
    // The tool prints a sentence with "aren't" when the service has no servers set, and that gives
    // an empty list.
    if (text.empty() || _contains(text, "aren't")) return servers;
    for (auto line : _lines(text)) {
        std::string address = _trim(line);
        if (!address.empty()) servers.push_back(address);
    }
    return servers;
}

std::vector<std::string> parse_ip_links(std::string_view out) {
    std::vector<std::string> links;
    for (auto line : _lines(out)) {
        // The link name lies between the first and second colon, as in '2: eth0: <...>'. Example:
        // '3: veth0@if7: ...' gives 'veth0'.
        size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        size_t second = line.find(':', first + 1);
        std::string name =
            _trim(line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
        // "veth0@if7": the part after "@" names the peer, not this link.
        name = name.substr(0, name.find('@'));
        // The loopback link is never taken over.
        if (name.empty() || name == "lo") continue;
        links.push_back(name);
    }
    return links;
}

std::vector<std::string> parse_resolvectl_dns(std::string_view out) {
    // Everything after the first colon, which ends the link label, is split into addresses, so
    // IPv6 colons further on stay inside their fields.
    size_t colon = out.find(':');
    if (colon == std::string_view::npos) return {};
    return _split(out.substr(colon + 1));
}

// --- Public operations ---

fs::path dns_state_path() {
    return get_base_dir() / DNS_STATE_FILE_NAME;
}

std::optional<DnsState> install_dns_redirect(const std::string& primary) {
    // A leftover record is restored first, so the settings recorded next are the real originals
    // and not an earlier redirect.
    if (ordered_json leftover = _load_dns_state(); !leftover.empty()) {
        notify("dns_state remnants found; restoring before re-applying.");
        _restore_record(leftover);
    }
    DnsState state;
    state.os = system_name();
    state.primary = primary;
    bool write_failed = false;
    try {
        _take_over(state, primary);
        try {
            _write_dns_state(state);
        } catch (const std::exception& e) {
            notify(std::string("Failed to write dns_state: ") + e.what());
            // Without the record no later process could undo the change, so it must not stay.
            write_failed = true;
            // The rethrow goes to the outer handler, whose write_failed check keeps it from trying
            // the same write again.
            throw;
        }
        flush_dns_cache();
        notify("System DNS redirected to " + primary);
        // Success returns the state as written; every failure returns nullopt after the undo.
        return state;
    } catch (const std::exception& e) {
        notify(std::string("install_dns_redirect failed mid-way: ") + e.what() + " \u2014 restoring");
        // The record on disk survives a crash during the undo; the undo itself works from memory so that it
        // happens even when the file cannot be written.
        if (!write_failed) _save_dns_state(state);
        // The replay uses `state` as it was at the moment of the failure, so only what was
        // recorded before that point is undone.
        _replay(state);
        _delete_dns_state();
        return std::nullopt;
    }
}

bool restore_dns_redirect() {
    ordered_json record = _load_dns_state();
    // False also when the record could not be read, since _load_dns_state gives an empty object
    // then. True even when the replay stopped partway.
    if (record.empty()) return false;
    _restore_record(record);
    return true;
}

void flush_dns_cache() {
    try {
        // The platform is checked from the running system, not from a record. Errors are only
        // logged, so callers can flush freely.
        if (is_windows()) {
            _run({"ipconfig", "/flushdns"});
        } else if (is_macos()) {
            _run({"dscacheutil", "-flushcache"});
            _run({"killall", "-HUP", "mDNSResponder"});
        } else if (runner().which("resolvectl")) {
            _run({"resolvectl", "flush-caches"});
        }
    } catch (const std::exception& e) {
        notify(std::string("flush_dns_cache failed: ") + e.what());
    }
}

std::vector<std::string> read_system_dns() {
    std::vector<std::string> out;
    auto add = [&out](const std::string& address) {
        // Loopback addresses are left out, so a resolver that points at the local machine, such as
        // the redirect's primary, is never returned.
        if (address.empty() || address.starts_with("127.") || address == "::1") return;
        _add_once(out, address);
    };
    try {
        if (is_windows()) {
            for (const auto& adapter : _win_adapters_with_ipv4())
                for (const auto& address : _win_read_dns(adapter).servers)
                    add(address);
        } else if (is_macos()) {
            for (const auto& service : _mac_active_services())
                for (const auto& address : _mac_read_dns(service))
                    add(address);
        } else {
            for (const auto& link : _linux_active_links())
                for (const auto& address : _linux_read_dns(link))
                    add(address);
        }
    } catch (const std::exception& e) {
        notify(std::string("read_system_dns failed: ") + e.what());
    }
    return out;
}

std::vector<std::string> current_upstream_dns() {
    // Reads the recorded originals rather than live settings. Without a record, the empty state
    // takes the Linux branch over no links and returns an empty list.
    DnsState state = DnsState::from_json(_load_dns_state());
    std::vector<std::string> out;
    auto add = [&](const std::string& address) {
        if (!address.empty() && address != state.primary) _add_once(out, address);
    };
    if (_os_is_windows(state.os)) {
        for (const auto& [name, snapshot] : state.adapters)
            for (const auto& address : snapshot.servers)
                add(address);
    } else if (_os_is_macos(state.os)) {
        for (const auto& [name, addresses] : state.services)
            for (const auto& address : addresses)
                add(address);
    } else {
        for (const auto& [name, addresses] : state.links)
            for (const auto& address : addresses)
                add(address);
    }
    return out;
}

DnsStateSummary dns_state_summary() {
    ordered_json record = _load_dns_state();
    DnsStateSummary summary;
    // With no record the summary keeps its defaults.
    if (record.empty()) return summary;
    DnsState state = DnsState::from_json(record);
    summary.armed = true;
    summary.primary = state.primary;
    for (const auto& [name, snapshot] : state.adapters) {
        // '?' and 'DHCP' stand in the list beside addresses, each at most once, for adapters whose
        // original was unknown or DHCP.
        if (snapshot.unknown)
            _add_once(summary.recorded, "?");
        else if (snapshot.dhcp)
            _add_once(summary.recorded, "DHCP");
        for (const auto& address : snapshot.servers)
            _add_once(summary.recorded, address);
    }
    for (const auto* map : {&state.services, &state.links})
        for (const auto& [name, addresses] : *map)
            for (const auto& address : addresses)
                _add_once(summary.recorded, address);
    return summary;
}

fs::path default_hosts_path() {
    if (is_windows()) {
        const char* windir = std::getenv("WINDIR");
        // The Windows directory comes from WINDIR, with the usual default when it is unset.
        return fs::path(windir ? windir : "C:\\Windows") / "System32" / "drivers" / "etc" / "hosts";
    }
    return "/etc/hosts";
}

void cleanup_legacy_hosts_block(const fs::path& hosts) {
    try {
        std::error_code ec;
        if (fs::status(hosts, ec).type() == fs::file_type::not_found) return;
        const std::string data = read_file(hosts);
        const std::string_view begin = LEGACY_HOSTS_BEGIN, end = LEGACY_HOSTS_END;
        std::string kept;
        size_t pos = 0;
        bool removed = false;
        // Every begin-to-end block is cut out, together with one line ending after its end marker.
        // A begin with no matching end stops the scan, and that text is kept.
        while (true) {
            size_t b = data.find(begin, pos);
            if (b == std::string::npos) break;
            size_t e = data.find(end, b + begin.size());
            if (e == std::string::npos) break;
            size_t stop = e + end.size();
            // compare at a position equal to the size is allowed and returns non-zero, so a marker
            // at the very end of the file is handled.
            if (data.compare(stop, 2, "\r\n") == 0)
                stop += 2;
            else if (stop < data.size() && data[stop] == '\n')
                stop += 1;
            kept.append(data, pos, b - pos);
            pos = stop;
            removed = true;
        }
        // The file is rewritten only when at least one block was removed.
        if (!removed) return;
        kept.append(data, pos, std::string::npos);
        // Keeps the hosts file's owner and mode; every program on the machine reads it.
        write_file_atomic(hosts, kept);
        notify("Removed legacy hosts-file DNS block");
    } catch (const std::exception& e) {
        notify(std::string("cleanup_legacy_hosts_block failed: ") + e.what());
    }
}

} // namespace brisvane
