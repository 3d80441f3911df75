#include "enforcement/dns/termination_signals.h"

#include <csignal>
#include <cstdlib>

namespace brisvane {
namespace {

void (*signal_action)() = nullptr;

// The C runtime calls SIGINT and SIGBREAK handlers on a thread it starts for the console event, not on an
// interrupted thread, so the action may block here.
void _on_signal(int) {
    signal_action();
    std::_Exit(0);
}

} // namespace

void on_termination_signal(void (*action)()) {
    signal_action = action;
    for (int sig : {SIGTERM, SIGINT, SIGBREAK})
        std::signal(sig, _on_signal);
}

} // namespace brisvane
