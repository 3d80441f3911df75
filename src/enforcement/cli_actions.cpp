#include "enforcement/cli_actions.h"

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

} // namespace brisvane
