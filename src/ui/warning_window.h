#pragma once

#include <QString>
#include <QWidget>

#include <string>

namespace brisvane {

// How long the warning stays up before the process ends by itself.
inline constexpr int WARNING_DISPLAY_MS = 30000;

// The text shown: the warning sign with its emoji presentation, a blank, then the reason.
QString warning_text(const QString& reason);

// A black, frameless, always-on-top window with the red warning centred on it. It never takes the focus, so
// keyboard input keeps going where it went, and it has no control that would close it.
class FullScreenWarning : public QWidget {
public:
    explicit FullScreenWarning(const QString& reason, QWidget* parent = nullptr);
};

// The `warning` subcommand: one window over each screen's full geometry until WARNING_DISPLAY_MS have passed.
// Returns the event loop's exit status; a failure is logged as "Warning screen failed: {e}" and gives 1.
int show_fullscreen_warning(const std::string& reason, int& argc, char** argv);

} // namespace brisvane
