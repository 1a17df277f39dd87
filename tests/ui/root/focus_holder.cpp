// Another program's window that takes the keyboard focus and keeps it: it says "focused" once it
// has it and stays until it is ended.

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QWindow window;
  window.setTitle(QStringLiteral("focus holder"));
  window.resize(200, 120);
  window.show();
  window.requestActivate();
  bool told = false;
  QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* focused) {
    if (told || focused != &window) return;
    told = true;
    std::puts("focused");
    std::fflush(stdout);
  });
  return app.exec();
}
