// A plain top-level window whose title is the first argument; it stays open until the process is ended. Tests
// use it as a foreground application whose executable and title they know.
#include <QApplication>
#include <QWidget>

#include <iostream>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: titled_window TITLE\n";
        return 2;
    }
    QWidget window;
    window.setWindowTitle(QString::fromUtf8(argv[1]));
    window.resize(320, 200);
    window.show();
    return app.exec();
}
