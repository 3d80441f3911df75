#include "enforcement/dns/termination_signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace brisvane {
namespace {

// Write end of the wake-up pipe; the handler does nothing but write one byte to it, which is async-signal-safe.
// The signals are not blocked instead (for sigwait): a blocked mask would be inherited by every program the
// service starts.
int wake_fd = -1;

void _on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe means a wake-up is pending already.
    [[maybe_unused]] auto written = ::write(wake_fd, &byte, 1);
    errno = saved;
}

} // namespace

void on_termination_signal(void (*action)()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    try {
        std::thread([read_fd = fds[0], action] {
            char byte;
            while (true) {
                const auto n = ::read(read_fd, &byte, 1);
                if (n == 1) break;
                if (n < 0 && errno == EINTR) continue;
                return; // the pipe broke: no signal can reach this thread any more
            }
            action();
            std::_Exit(0);
        }).detach();
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    wake_fd = fds[1];

    struct sigaction sa {};
    sa.sa_handler = _on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace brisvane
