/*
 * Runs the QML tests of the UI kit in a Qt Quick Test program, fixing renderer and style before
 * any test file loads.
 */
#include <QtQml/qqmlextensionplugin.h>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQuickTest>

// Pulls in the statically linked QML plugin, which nothing else here refers to.
Q_IMPORT_QML_PLUGIN(Velmora_UiPlugin)

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // The same renderer as the product's offscreen screenshots.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(ui_kit, Setup)

#include "tst_ui_kit.moc"
