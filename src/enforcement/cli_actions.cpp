#include "enforcement/cli_actions.h"

#include "enforcement/usage_manager.h"
#include "shared/log.h"
#include "shared/state.h"

#include <iostream>

namespace brisvane {

int run_mode_command(const std::optional<std::string>& mode_value) {
    if (!mode_value) {
        std::cout << "Current mode: " << get_mode() << std::endl;
        return 0;
    }
    set_mode(*mode_value);
    std::cout << "Mode set to: " << *mode_value << std::endl;
    return 0;
}

int run_status_command(bool json) {
    ordered_json status;
    {
        // The manager logs (notify prints to standard output); keep standard output for the result alone.
        StdoutToStderr quiet;
        UsageManagerExtended manager(false);
        status = manager.current_usage_status();
    }
    if (json) {
        std::cout << dump_json(status, JsonStyle::OneLineAscii) << std::endl;
        return 0;
    }
    std::cout << "--- Usage Status ---\n";
    std::cout << "Daily Limit: " << status["limit_hours"].get<long long>() << "h\n";
    if (status["usage_readable"].get<bool>())
        std::cout << "Remaining:   " << status["remaining_minutes"].get<long long>() << " minutes\n";
    else
        std::cout << "Remaining:   unknown (usage file not readable)\n";
    if (!status["ntp_verified"].get<bool>())
        std::cout << "[!] Clock not verified against NTP; this reading may be off.\n";
    std::cout.flush();
    return 0;
}

} // namespace brisvane
