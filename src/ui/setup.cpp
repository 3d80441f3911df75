#include "ui/setup.h"

#include "enforcement/dns/patterns.h"
#include "shared/atomic_file.h"
#include "shared/command_runner.h"
#include "shared/config.h"
#include "shared/i18n.h"
#include "shared/sysname.h"

#include <charconv>
#include <optional>
#include <regex>
#include <set>

namespace brisvane {
namespace {

constexpr const char* PROFILE_NAMES[] = {"weekday", "weekend"};

ordered_json _profile(int limit_hours, int pomodoro_start) {
    return ordered_json{{"DAILY_LIMIT_HOURS", limit_hours},
                        {"POMODORO_START", pomodoro_start},
                        {"BLOCK_START", "20:00"},
                        {"BLOCK_END", "07:00"}};
}

// Prints `prompt`, reads one line and returns it trimmed; throws SetupInputEnded when there is none.
std::string _ask(std::istream& in, std::ostream& out, std::string_view prompt) {
    out << prompt << std::flush;
    std::string line;
    if (!std::getline(in, line)) throw SetupInputEnded();
    return std::string(trim_space(line));
}

// A stored value as the question shows it: texts without quotes, anything else as JSON.
std::string _shown(const ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : dump_json(value, JsonStyle::OneLine);
}

std::string _question(std::string_view label, const ordered_json& current) {
    return "  " + std::string(label) + " [" + t("current") + ": " + _shown(current) + "]: ";
}

// A whole number as a person types it: an optional sign and decimal digits, nothing else.
std::optional<long long> _whole_number(std::string_view text) {
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return negative ? -value : value;
}

// Enter keeps a stored number: the service counts with any number, but a stored text or null would stop it at
// its next tick, so such a value has to be replaced.
ordered_json _ask_number(std::istream& in, std::ostream& out, std::string_view label, const ordered_json& current) {
    while (true) {
        std::string answer = _ask(in, out, _question(label, current));
        if (answer.empty()) {
            if (current.is_number()) return current;
        } else if (auto value = _whole_number(answer)) {
            return *value;
        }
        out << "  " << t("error_number") << "\n";
    }
}

ordered_json _ask_time(std::istream& in, std::ostream& out, std::string_view label, const ordered_json& current) {
    while (true) {
        std::string answer = _ask(in, out, _question(label, current));
        ordered_json value = answer.empty() ? current : ordered_json(answer);
        if (value.is_string() && validate_time(value.get<std::string>())) return value;
        out << "  " << t("error_time") << "\n";
    }
}

std::vector<std::string> _unique_sorted(std::vector<std::string> patterns) {
    std::set<std::string> unique(std::make_move_iterator(patterns.begin()), std::make_move_iterator(patterns.end()));
    return {unique.begin(), unique.end()};
}

std::string _joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

bool _is_yes(std::string_view answer, bool long_form_too) {
    std::string lowered = ascii_lower(answer);
    return lowered == "y" || (long_form_too && lowered == "yes");
}

// The argument lists that restart the service here, each with whether it must succeed.
std::vector<std::pair<std::vector<std::string>, bool>> _restart_commands(const fs::path& macos_version_file) {
    if (is_windows()) {
        std::string wrapper = runner().which("winsw").value_or((fs::path("..") / "winsw.exe").string());
        return {{{wrapper, "restart"}, true}};
    }
    if (is_macos()) {
        const std::string plist(LAUNCHD_PLIST);
        if (macos_major_version(macos_version_file) >= 11) {
            return {{{"launchctl", "bootout", "system/" + std::string(LAUNCHD_LABEL)}, false},
                    {{"launchctl", "bootstrap", "system", plist}, true}};
        }
        return {{{"launchctl", "unload", "-w", plist}, false}, {{"launchctl", "load", "-w", plist}, true}};
    }
    return {{{"systemctl", "restart", "brisvane"}, true}};
}

} // namespace

SetupConfig setup_defaults() {
    return SetupConfig{_profile(9, 55), _profile(10, 45), {}};
}

SetupConfig load_setup_config(const fs::path& path) {
    SetupConfig config = setup_defaults();
    std::error_code ec;
    // A file that cannot even be looked at is read anyway, so that the reason reaches the user.
    if (!fs::exists(path, ec) && !ec) return config;
    ordered_json file = read_config_json(path);
    if (!file.is_object()) throw ConfigError(path.string() + ": the configuration is not a JSON object");
    for (const char* name : PROFILE_NAMES) {
        auto stored = file.find(name);
        if (stored == file.end()) continue;
        if (!stored->is_object()) throw ConfigError(std::string("profile '") + name + "' is not an object");
        ordered_json& profile = std::string_view(name) == "weekday" ? config.weekday : config.weekend;
        for (const auto& [key, value] : stored->items())
            profile[key] = value;
    }
    auto list = file.find("DNS_BLOCKLIST");
    if (list != file.end() && list->is_array()) {
        for (const auto& item : *list)
            if (item.is_string()) config.blocklist.push_back(item.get<std::string>());
    }
    return config;
}

ordered_json setup_config_json(const SetupConfig& config) {
    return ordered_json{{"mode", "normal"},
                        {"DNS_BLOCKLIST", config.blocklist},
                        {"DNS_STATS", false},
                        {"weekday", config.weekday},
                        {"weekend", config.weekend}};
}

ordered_json ask_config(std::istream& in, std::ostream& out, std::string_view label, const ordered_json& current) {
    auto stored = [&](const char* key) {
        return current.is_object() ? current.value(key, ordered_json()) : ordered_json();
    };
    out << "\n--- " << label << " ---\n";
    ordered_json profile = ordered_json::object();
    profile["DAILY_LIMIT_HOURS"] = _ask_number(in, out, t("limit"), stored("DAILY_LIMIT_HOURS"));
    profile["POMODORO_START"] = _ask_number(in, out, t("pomo"), stored("POMODORO_START"));
    profile["BLOCK_START"] = _ask_time(in, out, t("start"), stored("BLOCK_START"));
    profile["BLOCK_END"] = _ask_time(in, out, t("end"), stored("BLOCK_END"));
    return profile;
}

std::vector<std::string> ask_blocklist(std::istream& in, std::ostream& out, const std::vector<std::string>& current) {
    out << "\n--- " << t("dns_blocklist") << " ---\n";
    out << "  [" << t("dns_how_title") << "] " << t("dns_how_body") << "\n";
    out << "  [" << t("dns_risk_title") << "] " << t("dns_risk_body") << "\n";
    out << "  " << t("dns_blocklist_help") << "\n";
    out << "  " << t("dns_blocklist_cui_instruction") << "\n";
    if (!current.empty()) out << "  " << t("current") << ": " << _joined(current, ", ") << "\n";

    std::vector<std::string> collected;
    while (true) {
        std::string line = _ask(in, out, "  > ");
        if (line.empty()) break;
        auto [accepted, reason] = validate_pattern(line);
        if (!accepted) {
            out << "  " << fill(t("dns_blocklist_error"), {{"pattern", line}, {"reason", reason}}) << "\n";
            continue;
        }
        collected.push_back(normalize_pattern(line));
    }
    if (collected.empty()) return _unique_sorted(current);

    // A non-empty list takes over the machine's resolver, so it is stored only with the user's explicit consent.
    out << "  " << t("dns_consent") << " [y/N]\n";
    if (_is_yes(_ask(in, out, "  > "), true)) return _unique_sorted(std::move(collected));
    out << "  " << t("dns_consent_required") << "\n";
    return _unique_sorted(current);
}

int macos_major_version(const fs::path& version_file) {
    static const std::regex product_version(R"(<key>\s*ProductVersion\s*</key>\s*<string>\s*(\d+))");
    try {
        std::string text = read_file(version_file);
        std::smatch match;
        if (!std::regex_search(text, match, product_version)) return 0;
        int major = 0;
        std::string digits = match[1].str();
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
        return ec == std::errc() ? major : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::pair<bool, std::string> do_restart_service(const fs::path& macos_version_file) {
    for (const auto& [argv, must_succeed] : _restart_commands(macos_version_file)) {
        RunResult result = runner().run(argv, RunOptions{.output = Output::Capture});
        if (must_succeed && !result.ok()) return {false, t("restart_error")};
    }
    return {true, t("restart_done")};
}

bool restart_service(std::istream& in, std::ostream& out) {
    std::string answer;
    try {
        answer = _ask(in, out, t("ask_restart"));
    } catch (const SetupInputEnded&) {
        out << "\n";
        return true;
    }
    if (!_is_yes(answer, false)) return true;
    out << t("restarting") << "\n";
    auto [ok, message] = do_restart_service();
    out << message << "\n";
    return ok;
}

int run_config_setup(std::istream& in, std::ostream& out, const fs::path& path) {
    SetupConfig config = setup_defaults();
    try {
        config = load_setup_config(path);
    } catch (const std::exception& e) {
        out << "  [!] Failed to load config.json: " << e.what() << "\n";
    }

    // Nothing is written until every question has been answered.
    try {
        out << t("title") << "\n";
        config.weekday = ask_config(in, out, t("weekday"), config.weekday);
        config.weekend = ask_config(in, out, t("weekend"), config.weekend);
        config.blocklist = ask_blocklist(in, out, config.blocklist);
    } catch (const SetupInputEnded&) {
        out << "\n" << t("input_ended") << std::endl;
        return 1;
    }

    bool saved = false;
    try {
        write_config(path, setup_config_json(config), JsonStyle::Indent4);
        out << "\n" << t("success") << " " << fs::absolute(path).string() << "\n";
        saved = true;
    } catch (const std::exception& e) {
        out << "\n[!] Save failed: " << e.what() << "\n";
    }
    bool restarted = restart_service(in, out);
    out << std::flush;
    return saved && restarted ? 0 : 1;
}

} // namespace brisvane
