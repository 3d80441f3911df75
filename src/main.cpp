// The command line: parses, dispatches, nothing else.
#include "enforcement/block_manager.h"
#include "enforcement/cli_actions.h"
#include "enforcement/dns/resolver_takeover.h"
#include "enforcement/service_wiring.h"
#include "ui/setup.h"
#include "ui/warning_window.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

namespace {

constexpr const char* USAGE = "usage: brisvane [-h] {config,gui,set-password,status,service,mode} ...";

int unavailable(const std::string& name) {
    std::cerr << "brisvane: '" << name << "' is not available in this build" << std::endl;
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Brisvane Monitor", "brisvane"};
    app.require_subcommand(0, 1);
    app.fallthrough(false);

    auto* config = app.add_subcommand("config", "Run configuration tool");
    auto* gui = app.add_subcommand("gui", "Launch GUI (settings/status/history, tray)");
    auto* set_password = app.add_subcommand("set-password", "Set the control password (run as admin/root)");
    auto* status = app.add_subcommand("status", "Show usage status");
    bool status_json = false;
    status->add_flag("--json", status_json, "Output as JSON");
    auto* service = app.add_subcommand("service", "Run monitoring loop");
    auto* mode = app.add_subcommand("mode", "Get or set operating mode");
    std::string mode_value;
    mode->add_option("mode_value", mode_value, "Mode to set (omit to show current mode)")
        ->check(CLI::IsMember({"normal", "fullscreen"}));
    auto* warning = app.add_subcommand("warning", "Show the fullscreen warning")->group("");
    std::string reason;
    warning->add_option("--reason", reason, "Warning reason text")->required();
    auto* restore_dns = app.add_subcommand("restore-dns", "Restore the saved resolver settings")->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << USAGE << "\nbrisvane: error: " << e.what() << std::endl;
        return 2;
    }

    try {
        if (*mode)
            return brisvane::run_mode_command(mode->count("mode_value") ? std::optional(mode_value) : std::nullopt);
        if (*config) return brisvane::run_config_setup(std::cin, std::cout);
        if (*gui) return unavailable("gui");
        if (*set_password) return brisvane::run_set_password_command();
        if (*status) return brisvane::run_status_command(status_json);
        if (*warning) return brisvane::show_fullscreen_warning(reason, argc, argv);
        if (*restore_dns) {
            brisvane::restore_dns_redirect();
            return 0;
        }
        (void)service; // `service` and no subcommand at all both run the service
        return brisvane::run_service(brisvane::service_parts());
    } catch (const std::exception& e) {
        std::cerr << "brisvane: error: " << e.what() << std::endl;
        return 1;
    }
}
