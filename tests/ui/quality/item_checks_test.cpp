// The window checks on small scenes: each shows one fault or one case the design allows.
#include <gtest/gtest.h>

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>

#include "item_checks.h"

namespace velmora::testing {
namespace {

// The kinds of findings in a 200x100 window showing body.
QStringList findingsIn(const char* body) {
  QQuickView view;
  QQmlComponent component(view.engine());
  component.setData(
      QStringLiteral("import QtQuick\nimport QtQuick.Shapes\nItem { width: 200; height: 100\n%1\n}")
          .arg(QString::fromUtf8(body))
          .toUtf8(),
      QUrl());
  auto* root = qobject_cast<QQuickItem*>(component.create());
  if (!root) {
    ADD_FAILURE() << component.errorString().toStdString();
    return {};
  }
  root->setParentItem(view.contentItem());
  view.resize(200, 100);
  view.show();
  QTest::qWait(20);
  QStringList kinds;
  for (const Finding& f : checkWindow(view)) kinds << f.kind + QLatin1Char(' ') + f.name;
  delete root;
  return kinds;
}

TEST(ItemChecks, FindTheFaultsAndLeaveWhatTheDesignAllows) {
  const struct {
    const char* body;
    QStringList found;
  } cases[] = {
      {"Text { width: 40; elide: Text.ElideRight; text: 'a sentence far too long' }",
       {"truncated \"a sentence far too long\""}},
      {"Text { property bool elidesOnPurpose: true; width: 40; elide: Text.ElideRight;"
       " text: 'a sentence far too long' }",
       {}},
      {"Rectangle { objectName: 'half-out'; x: 150; width: 100; height: 10 }",
       {"outside half-out"}},
      // In a scroll container that can bring it into view: fine.
      {"Flickable { anchors.fill: parent; contentHeight: 300\n"
       "  Rectangle { objectName: 'below'; y: 250; width: 100; height: 40 } }",
       {}},
      // A scroll container that ends below the window: the part below is out of reach.
      {"ListView { objectName: 'list'; y: 60; width: 200; height: 100 }", {"outside list"}},
      // Cut by a clipping box; hidden by it entirely is no fault.
      {"Item { clip: true; width: 100; height: 20\n"
       "  Rectangle { objectName: 'cut'; y: 10; width: 50; height: 20 }\n"
       "  Rectangle { objectName: 'collapsed'; y: 30; width: 50; height: 20 } }",
       {"clipped cut"}},
      {"Item { objectName: 'icon'; property var paths: ({}); property string name: 'nope';"
       " property bool known: false; width: 20; height: 20 }",
       {"unknown-icon icon"}},
      {"Loader { sourceComponent: Shape { objectName: 'held'; width: 20; height: 20 } }\n"
       "Shape { objectName: 'bare'; x: 30; width: 20; height: 20 }",
       {"bare-shape bare"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(findingsIn(c.body), c.found);
  }
}

}  // namespace
}  // namespace velmora::testing
