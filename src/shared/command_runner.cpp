#include "shared/command_runner.h"

#include <atomic>

namespace brisvane {
namespace {
std::atomic<CommandRunner*> g_runner{nullptr};
}

CommandRunner& runner() {
    CommandRunner* r = g_runner.load();
    return r ? *r : system_runner();
}

ScopedRunner::ScopedRunner(CommandRunner& replacement) : previous_(g_runner.exchange(&replacement)) {}

ScopedRunner::~ScopedRunner() { g_runner.store(previous_); }

} // namespace brisvane
