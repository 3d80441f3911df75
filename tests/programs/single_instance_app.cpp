// Stands in for the tray around the single-instance guard: claims the instance, serves show requests the way
// the tray does, and appends what happens, one word a line, to the file named by --events:
//   listening | unguarded | already-running, then "show" for every request, and "quit" at a normal end.
// SIGTERM ends it normally (so the quit path runs); SIGKILL leaves what a crashed tray leaves.
#include "ui/single_instance.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QSocketNotifier>

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

int g_signal_pipe[2] = {-1, -1};

void _on_sigterm(int) {
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(g_signal_pipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::optional<std::string> scope;
    std::string events;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--scope")
            scope = argv[i + 1];
        else if (option == "--events")
            events = argv[i + 1];
    }
    if (events.empty()) {
        std::cerr << "usage: single_instance_app --events FILE [--scope SCOPE]" << std::endl;
        return 2;
    }
    auto record = [&](const char* what) { std::ofstream(events, std::ios::app) << what << '\n'; };

    auto claim = brisvane::claim_single_instance(scope);
    if (claim.already_running) {
        record("already-running");
        return 0;
    }
    if (claim.server) brisvane::serve_single_instance(*claim.server, [&] { record("show"); });

    if (::pipe(g_signal_pipe) != 0) return 3;
    QSocketNotifier notifier(g_signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    std::signal(SIGTERM, _on_sigterm);

    record(claim.server ? "listening" : "unguarded");
    int rc = app.exec();
    record("quit");
    return rc;
}
