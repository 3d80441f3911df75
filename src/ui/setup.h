#pragma once

// The console setup: a question-and-answer dialogue on the terminal that rewrites the configuration file (the two
// day profiles and the DNS blocklist), then offers to restart the service so that it reads the new file. Every
// text comes from the string table. Console only: nothing here needs Qt.

#include "shared/json_format.h"
#include "shared/paths.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane {

// Where macOS records its product version.
inline constexpr std::string_view MACOS_VERSION_FILE = "/System/Library/CoreServices/SystemVersion.plist";

// The launch daemon that runs the service on macOS.
inline constexpr std::string_view LAUNCHD_LABEL = "com.tamsel.monitor";
inline constexpr std::string_view LAUNCHD_PLIST = "/Library/LaunchDaemons/com.tamsel.monitor.plist";

// The input ran out (Ctrl-D, a closed pipe) while the dialogue waited for an answer.
struct SetupInputEnded : std::runtime_error {
    SetupInputEnded() : std::runtime_error("end of input") {}
};

// What the dialogue edits: the two profiles (the file's members laid over the setup's defaults) and the list.
struct SetupConfig {
    ordered_json weekday;
    ordered_json weekend;
    std::vector<std::string> blocklist;
};

// Weekday 9 h, break at :55; weekend 10 h, break at :45; both blocked 20:00 to 07:00; no blocklist.
SetupConfig setup_defaults();

// The defaults with the file at `path` merged in, when it exists: every member of its `weekday` and `weekend`
// objects, and `DNS_BLOCKLIST` when it is a list (its texts; other items could never be patterns). Nothing else
// is taken. Throws when the file cannot be read or understood.
SetupConfig load_setup_config(const fs::path& path);

// The object the setup writes: exactly mode "normal", DNS_BLOCKLIST, DNS_STATS false, weekday, weekend.
ordered_json setup_config_json(const SetupConfig& config);

// Asks the four questions of one profile and returns a new profile with exactly those four members. Numbers are
// asked again until a whole number is typed (or Enter keeps a stored number); times until the answer, or the
// stored time kept with Enter, is exactly HH:MM. Throws SetupInputEnded when the input runs out.
ordered_json ask_config(std::istream& in, std::ostream& out, std::string_view label, const ordered_json& current);

// Reads blocklist patterns until an empty line. Valid lines are normalised; the new list (unique, sorted) replaces
// `current` only with the user's consent; otherwise `current` comes back unique and sorted. Throws
// SetupInputEnded when the input runs out.
std::vector<std::string> ask_blocklist(std::istream& in, std::ostream& out, const std::vector<std::string>& current);

// The major number of the product version recorded in `version_file`; 0 when it cannot be read.
int macos_major_version(const fs::path& version_file = fs::path(MACOS_VERSION_FILE));

// Restarts the service through the system's service manager, without asking. Returns (success, message): the
// text `restart_done`, or `restart_error` when a command that must succeed fails or cannot be started. The
// commands' output is captured and not shown.
std::pair<bool, std::string> do_restart_service(const fs::path& macos_version_file = fs::path(MACOS_VERSION_FILE));

// Asks whether to restart; on "y" restarts and prints the outcome. False only when a restart was asked for and
// failed. The input running out counts as "no".
bool restart_service(std::istream& in, std::ostream& out);

// The whole dialogue on the configuration file at `path`. Nothing is written unless every question was answered.
// Returns the exit status: 0, or 1 when the input ran out, the file could not be written or the restart failed.
int run_config_setup(std::istream& in, std::ostream& out, const fs::path& path = config_path());

} // namespace brisvane
