#pragma once

namespace brisvane {

// What the service does to the machine itself in normal mode. None of them throws: each logs its own failure and
// returns, and the loop asks again at its next tick.

// Powers the machine off now.
void shutdown_all();

// Puts the machine to sleep now.
void suspend_all();

// Cancels a pending shutdown, so that one scheduled before a restart does not fire into the new run.
void cancel_shutdown();

} // namespace brisvane
