/*
 * Reads and writes the usage file and the configuration's mode and pause flags, and hands
 * protected files to root or SYSTEM. Readers log through notify and return a default or nothing on
 * failure. The setters let configuration errors reach the caller and log only after a successful
 * write. Ownership and permissions are set by running the platform's command-line tools through
 * runner().
 */
#include "shared/state.h"

#include "shared/atomic_file.h"
#include "shared/command_runner.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/sysname.h"

namespace brisvane {
namespace {

std::string _usage_text(const UsageData& data) {
    // Produces one line of the form {"date": ..., "seconds": N}, with non-ASCII characters
    // escaped.
    ordered_json j = {{"date", data.date}, {"seconds", data.seconds}};
    return dump_json(j, JsonStyle::OneLineAscii);
}

void _lock_down(const fs::path& path, bool world_readable) {
    auto& run = runner();
    const std::string p = path.string();
    if (is_windows()) {
        // On Windows each icacls result is ignored. Inheritance is removed first so that only the
        // grants below remain.
        run.run({"icacls", p, "/inheritance:r"});
        run.run({"icacls", p, "/remove:g", "Users"});
        run.run({"icacls", p, "/grant:r", "Administrator:(F)"});
        run.run({"icacls", p, "/grant:r", "SYSTEM:(F)"});
        if (world_readable) run.run({"icacls", p, "/grant:r", "Users:(R)"});
        return;
    }
    // Output is captured so the tools print nothing. Only a command that could not be started
    // raises, and the callers turn that into a log line.
    RunOptions quiet{.output = Output::Capture};
    auto check = [](const RunResult& r) {
        if (!r.started) throw std::runtime_error(r.error);
    };
    check(run.run({"chown", is_macos() ? "root:wheel" : "root:root", p}, quiet));
    check(run.run({"chmod", world_readable ? "644" : "600", p}, quiet));
}

} // namespace

bool json_truthy(const ordered_json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // Arrays and objects count as true when not empty. For example "paused": "no" is true, while
    // "paused": 0 is false.
    return !v.empty();
}

std::optional<ordered_json> read_usage_file(const fs::path& path) {
    try {
        // Any read or parse failure gives one log line and no value.
        return parse_json(read_file(path));
    } catch (const std::exception& e) {
        notify(std::string("Unknown error happened at read_usage_file(): ") + e.what());
        return std::nullopt;
    }
}

void update_usage_file(const UsageData& data, const fs::path& path) {
    try {
        write_file_atomic(path, _usage_text(data));
    } catch (const std::exception& e) {
        notify(std::string("Failed update_usage_file.: ") + e.what());
    }
}

void protect_usage_file(const Date& today, const fs::path& path) {
    try {
        if (!fs::exists(path)) {
            // Parent directories are made first. The new file holds zero seconds for today and is
            // written with mode 0644 before the lock-down.
            if (path.has_parent_path()) fs::create_directories(path.parent_path());
            write_file_atomic(path, _usage_text({today.iso(), 0}), fs::perms(0644));
        }
        _lock_down(path, true);
    } catch (const std::exception& e) {
        notify(std::string("Failed protect_usage_file: ") + e.what());
    }
}

void protect_file(const fs::path& path, bool world_readable) {
    try {
        // A missing file is skipped without a log line.
        if (!fs::exists(path)) return;
        _lock_down(path, world_readable);
    } catch (const std::exception& e) {
        notify("Failed protect_file " + path.string() + ": " + e.what());
    }
}

std::string get_mode(const fs::path& config) {
    try {
        auto j = read_config_json(config);
        if (!j.is_object()) return "normal";
        auto it = j.find("mode");
        if (it == j.end()) return "normal";
        // A non-string mode comes back as its compact JSON text, so 3 gives "3" and true gives
        // "true".
        return it->is_string() ? it->get<std::string>() : dump_json(*it, JsonStyle::OneLine);
    } catch (...) {
        return "normal";
    }
}

void set_mode(const std::string& mode, const fs::path& config) {
    update_config(config, JsonStyle::Indent2, [&](ordered_json& j) { j["mode"] = mode; });
    // Logged only after update_config returns, so a failed write throws and logs nothing here.
    notify("Mode changed to: " + mode);
}

bool get_paused(const fs::path& config) {
    try {
        auto j = read_config_json(config);
        if (!j.is_object()) return false;
        auto it = j.find("paused");
        return it != j.end() && json_truthy(*it);
    } catch (...) {
        return false;
    }
}

void set_paused(bool paused, const fs::path& config) {
    update_config(config, JsonStyle::Indent2, [&](ordered_json& j) { j["paused"] = paused; });
    // The log line shows True or False, capitalised.
    notify(std::string("Enforcement paused=") + (paused ? "True" : "False"));
}

} // namespace brisvane
