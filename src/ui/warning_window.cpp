#include "ui/warning_window.h"

#include "shared/log.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <vector>

namespace brisvane {
namespace {

QtMessageHandler g_previous_handler = nullptr;

// A display that cannot be reached ends Qt with a fatal message; log it our way and leave without a core dump.
void _fatal_to_log(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (g_previous_handler) g_previous_handler(type, context, message);
        return;
    }
    notify("Warning screen failed: " + message.section('\n', 0, 0).toStdString());
    std::_Exit(1);
}

} // namespace

QString warning_text(const QString& reason) {
    return QString::fromUtf8("\u26A0\uFE0F ") + reason;
}

FullScreenWarning::FullScreenWarning(const QString& reason, QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    // Showing must not activate the window either, or it would take the keyboard from the user's program.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);

    QPalette background = palette();
    background.setColor(QPalette::Window, Qt::black);
    setPalette(background);
    setAutoFillBackground(true);

    auto* label = new QLabel(warning_text(reason), this);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(60);
    font.setBold(true);
    label->setFont(font);
    QPalette text = label->palette();
    text.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(text);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
}

int show_fullscreen_warning(const std::string& reason, int& argc, char** argv) {
    try {
        g_previous_handler = qInstallMessageHandler(_fatal_to_log);
        QApplication app(argc, argv);
        std::vector<std::unique_ptr<FullScreenWarning>> windows;
        for (QScreen* screen : QGuiApplication::screens()) {
            auto window = std::make_unique<FullScreenWarning>(QString::fromStdString(reason));
            window->setScreen(screen);
            // The frameless window covers the screen by its geometry; the toolkit's fullscreen state is not used.
            window->setGeometry(screen->geometry());
            window->show();
            window->raise();
            windows.push_back(std::move(window));
        }
        QTimer::singleShot(WARNING_DISPLAY_MS, &app, &QApplication::quit);
        return app.exec();
    } catch (const std::exception& e) {
        notify(std::string("Warning screen failed: ") + e.what());
        return 1;
    }
}

} // namespace brisvane
