/*
 * Carries out power-off, sleep and shutdown cancellation by running each platform's own command,
 * choosing Windows, macOS or otherwise Linux through the system-name checks. Any exception is
 * turned into a logged notice instead of being passed on.
 */
#include "enforcement/machine_actions.h"

#include "enforcement/checked_run.h"
#include "shared/log.h"
#include "shared/sysname.h"

namespace brisvane {

void shutdown_all() {
    try {
        if (is_windows()) {
            run_checked({"shutdown", "/s", "/t", "0"});
        } else if (is_macos()) {
            notify("macOS shutdown");
            run_checked({"shutdown", "-h", "now"});
        } else {
            notify("Linux shutdown");
            // -i makes systemctl ignore inhibitor locks, so logged-in users or applications cannot
            // hold the poweroff back.
            run_checked({"systemctl", "poweroff", "-i"});
        }
    } catch (const std::exception& e) {
        notify(std::string("Failed shutdown_all: ") + e.what());
    }
}

void suspend_all() {
    try {
        if (is_windows()) {
            notify("Windows suspend");
            run_checked({"powercfg", "/h", "on"});
            run_checked({"rundll32.exe", "powrprof.dll,SetSuspendState", "1,1,0"});
        } else if (is_macos()) {
            notify("macOS suspend");
            run_checked({"pmset", "sleepnow"});
        } else {
            notify("Linux suspend");
            run_checked({"systemctl", "suspend", "-i"});
        }
    } catch (const std::exception& e) {
        notify(std::string("Suspend failed: ") + e.what());
    }
}

void cancel_shutdown() {
    try {
        if (is_windows())
            run_started({"shutdown", "/a"});
        else if (is_macos())
            run_started({"pkill", "-x", "shutdown"});
        else
            run_started({"shutdown", "-c"});
        notify("Pending shutdowns cancelled.");
    } catch (const std::exception& e) {
        notify(std::string("Failed to cancel shutdown: ") + e.what());
    }
}

} // namespace brisvane
