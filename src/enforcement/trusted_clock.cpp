/*
 * Decides whether the operating system's own time synchronisation vouches for the local clock, and
 * answers with one of the three NTP_ state strings. ntp_state picks a check per platform. On
 * Windows it makes sure the w32time service runs and reads the stratum from w32tm. On Linux it
 * asks timedatectl. On macOS it combines the automatic-time setting with an sntp offset against
 * the configured server, and steps the clock when running as root. Each tool runs through the
 * shared runner, and ntp_state turns whatever the platform checks still throw into a log line and
 * unknown.
 */
#include "enforcement/trusted_clock.h"

#include "enforcement/checked_run.h"
#include "shared/clock.h"
#include "shared/log.h"
#include "shared/sysname.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace brisvane {
namespace {

using namespace std::chrono_literals;

// Strips leading and trailing whitespace; each character goes through unsigned char because
// std::isspace is undefined for negative values other than EOF.
std::string _trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string _offset_text(double offset) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", offset);
    return buf;
}

// The stratum's whole number from w32tm's line, e.g. "Stratum: 3 (secondary reference - syncd by (S)NTP)".
int _stratum_value(const std::string& line) {
    auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("no value in line '" + _trim(line) + "'");
    std::string rest = line.substr(colon + 1);
    if (auto second = rest.find(':'); second != std::string::npos) rest = rest.substr(0, second);
    std::istringstream words(_trim(rest));
    std::string word;
    words >> word;
    // std::stoi reports how many characters it consumed: "3" uses 1 of 1 and passes, while "3x"
    // uses 1 of 2 and is rejected. A word stoi cannot read at all throws, which leaves used at 0,
    // so it fails the same check.
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(word, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (word.empty() || used != word.size()) throw std::runtime_error("stratum '" + word + "' is not a whole number");
    return value;
}

std::string _windows_ntp_state() {
    try {
        // When sc's output lacks RUNNING, the service is started and a forced resync requested,
        // with pauses before the stratum is read; any failure in this part answers unknown at
        // once.
        auto sc = run_started({"sc", "query", "w32time"}, {.output = Output::Capture});
        if (sc.output.find("RUNNING") == std::string::npos) {
            notify("Windows Time service is not running. Starting it...");
            run_started({"powershell", "-Command", "Start-Service w32time"});
            clock().sleep_for(3s);
            run_started({"w32tm", "/resync", "/force"});
            clock().sleep_for(2s);
        }
    } catch (const std::exception& e) {
        notify(std::string("Error starting w32time service: ") + e.what());
        return NTP_UNKNOWN;
    }

    // Not guarded here: a failure of this query reaches ntp_state, which logs it and answers
    // unknown.
    auto status = run_started({"w32tm", "/query", "/status"}, {.output = Output::Capture});
    std::istringstream lines(status.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Stratum") == std::string::npos) continue;
        notify("stratum is found.");
        int value = 0;
        try {
            value = _stratum_value(line);
        } catch (const std::exception& e) {
            notify(std::string("Unknown error happened at ntp_state(): ") + e.what());
            return NTP_UNKNOWN;
        }
        notify("Info: value = " + std::to_string(value));
        // Stratum 0 is an unsynchronised source and 16 or more means "no source" in NTP's own terms.
        if (value <= 0 || value >= 16) {
            // The resync's result is not inspected; this call still answers unsynced, and only a
            // later call can see the effect.
            runner().run({"w32tm", "/resync", "/force"});
            return NTP_UNSYNCED;
        }
        return NTP_SYNCED;
    }
    notify("w32tm reported no stratum; NTP state is unknown.");
    return NTP_UNKNOWN;
}

std::string _linux_ntp_state() {
    auto r = run_checked({"timedatectl", "show", "--property=NTPSynchronized", "--value"}, {.output = Output::Capture});
    std::string answer = _trim(r.output);
    // Any y or Y in the answer counts, so "yes" gives synced and "no" or an empty answer gives
    // unsynced.
    return answer.find_first_of("yY") != std::string::npos ? NTP_SYNCED : NTP_UNSYNCED;
}

} // namespace

// For a line "server host iburst" this gives "host". A missing or unreadable file, or a bare
// "server" line, leaves the default.
std::string _darwin_time_server(const std::filesystem::path& ntp_conf) {
    std::ifstream f(ntp_conf);
    std::string line;
    while (f && std::getline(f, line)) {
        std::istringstream words(line);
        std::string first, second;
        if (words >> first >> second && first == "server") return second;
    }
    return DARWIN_DEFAULT_TIME_SERVER;
}

bool _is_root() {
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

std::optional<bool> _darwin_auto_time() {
    RunResult r;
    try {
        r = run_started({"systemsetup", "-getusingnetworktime"}, {.output = Output::Capture, .timeout = 5s});
    } catch (const std::exception& e) {
        notify(std::string("systemsetup failed: ") + e.what());
        return std::nullopt;
    }
    // The tool answers only for root; anybody else gets a complaint with exit status 0, which tells nothing.
    if (r.output.find("On") != std::string::npos) return true;
    if (r.output.find("Off") != std::string::npos) return false;
    return std::nullopt;
}

std::optional<double> _parse_sntp_offset(const std::string& output) {
    // Needs a decimal point and a following "+/-": in "+0.012345 +/- 0.0123" it captures
    // +0.012345, a whole number does not match, and only the first match counts.
    static const std::regex pattern(R"(([+-]?\d+\.\d+)\s+\+/-)");
    std::smatch m;
    if (!std::regex_search(output, m, pattern)) return std::nullopt;
    return std::stod(m[1].str());
}

std::optional<double> _sntp_offset(const std::string& server) {
    try {
        auto r = run_started({"sntp", "-t", "2", server}, {.output = Output::Capture, .timeout = 15s});
        return _parse_sntp_offset(r.output);
    } catch (const std::exception& e) {
        notify("sntp against " + server + " failed: " + e.what());
        return std::nullopt;
    }
}

std::string _darwin_ntp_state(bool as_root, const std::filesystem::path& ntp_conf) {
    // A disabled setting decides at once. Otherwise the measured offset decides, and only when no
    // offset could be measured does the setting give synced (On) or unknown (no answer).
    auto automatic = _darwin_auto_time();
    if (automatic == false) {
        // A clock the system does not correct can be set back by hand at any moment, however right it is now.
        notify("Automatic date & time is disabled.");
        return NTP_UNSYNCED;
    }
    std::string server = _darwin_time_server(ntp_conf);
    auto offset = _sntp_offset(server);
    // Stepping needs both root and an offset beyond the limit. For example, 7.2 s as root is
    // stepped and measured again, so a new offset of 0.01 ends synced; the same 7.2 s for a
    // non-root caller ends unsynced. A failed step is only logged, and the second measurement
    // decides.
    if (offset && std::fabs(*offset) > NTP_MAX_OFFSET_SEC && as_root) {
        notify("Clock is off by " + _offset_text(*offset) + "s; stepping it with sntp -sS.");
        try {
            run_started({"sntp", "-sS", "-t", "2", server}, {.output = Output::Capture, .timeout = 15s});
        } catch (const std::exception& e) {
            notify(std::string("sntp -sS failed: ") + e.what());
        }
        offset = _sntp_offset(server);
    }
    if (offset) {
        if (std::fabs(*offset) <= NTP_MAX_OFFSET_SEC) return NTP_SYNCED;
        notify("Clock is off by " + _offset_text(*offset) + "s against " + server + ".");
        return NTP_UNSYNCED;
    }
    return automatic == true ? NTP_SYNCED : NTP_UNKNOWN;
}

std::string _darwin_ntp_state() {
    return _darwin_ntp_state(_is_root(), DARWIN_NTP_CONF);
}

std::string ntp_state() {
    try {
        if (is_windows()) return _windows_ntp_state();
        if (is_macos()) return _darwin_ntp_state();
        return _linux_ntp_state();
    } catch (const std::exception& e) {
        notify(std::string("Error at ntp_state: ") + e.what());
    } catch (...) {
        notify("Error at ntp_state: unknown failure");
    }
    return NTP_UNKNOWN;
}

bool is_ntp_synced() {
    return ntp_state() == NTP_SYNCED;
}

} // namespace brisvane
