#pragma once

namespace brisvane {

// Makes SIGTERM and SIGINT (and SIGBREAK where the platform has it) run `action` on a thread of its own, where it
// may lock, run commands and join threads, and then end the process at once with exit status 0, without running
// exit handlers. A handler that cannot be installed is left out. Meant to be called once per process.
void on_termination_signal(void (*action)());

} // namespace brisvane
