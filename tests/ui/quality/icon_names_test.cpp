// Every icon name written in the QML has a drawing in the kit: an unknown name draws nothing,
// which no screen test would notice unless that screen happens to be on display.
#include <gtest/gtest.h>

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include "icon_names.h"

namespace velmora::testing {

QSet<QString> drawnIconNames(const QString& iconQml) {
  static const QRegularExpression key(QStringLiteral(R"re(^\s*"([a-z0-9-]+)"\s*:\s*"M)re"),
                                      QRegularExpression::MultilineOption);
  QSet<QString> out;
  for (auto it = key.globalMatch(iconQml); it.hasNext();) out.insert(it.next().captured(1));
  return out;
}

namespace {
// The literals an expression can evaluate to: not those it compares with or builds a name from.
QStringList literals(const QString& expression) {
  static const QRegularExpression literal(QStringLiteral(R"re("([^"]*)")re"));
  static const QRegularExpression before(QStringLiteral(R"re((?:[=!]=|\+)\s*$)re"));
  static const QRegularExpression after(QStringLiteral(R"re(^\s*(?:[=!]=|\+))re"));
  QStringList out;
  for (auto it = literal.globalMatch(expression); it.hasNext();) {
    const auto m = it.next();
    if (m.captured(1).isEmpty() || expression.left(m.capturedStart()).contains(before) ||
        expression.mid(m.capturedEnd()).contains(after)) {
      continue;
    }
    out << m.captured(1);
  }
  return out;
}

// The text of the brace block that opens at open (a '{'), without the braces.
QString block(const QString& text, qsizetype open) {
  int depth = 0;
  for (qsizetype i = open; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('{')) ++depth;
    if (text[i] == QLatin1Char('}') && --depth == 0) return text.mid(open + 1, i - open - 1);
  }
  return text.mid(open + 1);
}
}  // namespace

QStringList iconNamesUsed(const QString& qml) {
  // Not after a dot: "Accessible.name" is no icon.
  static const QRegularExpression property(
      QStringLiteral(R"re((?<![.\w])(?:iconName|icon)\s*:\s*([^;\n}]*))re"));
  static const QRegularExpression iconBlock(QStringLiteral(R"re(\bOrvikIcon\s*\{)re"));
  static const QRegularExpression name(QStringLiteral(R"re((?<![.\w])name\s*:\s*([^;\n}]*))re"));
  QStringList out;
  for (auto it = property.globalMatch(qml); it.hasNext();) out << literals(it.next().captured(1));
  for (auto it = iconBlock.globalMatch(qml); it.hasNext();) {
    const auto m = it.next();
    const QString body = block(qml, m.capturedEnd() - 1);
    for (auto n = name.globalMatch(body); n.hasNext();) out << literals(n.next().captured(1));
  }
  return out;
}

namespace {

TEST(IconNames, ScannerFindsEveryWayAScreenNamesAnIcon) {
  const struct {
    const char* qml;
    QStringList names;
  } cases[] = {
      {"OrvikButton { iconName: \"lock\" }", {"lock"}},
      {"BusinessStatus { key: k; icon: open ? \"check\" : \"clock\" }", {"check", "clock"}},
      {"property var tabs: [{ key: \"connect\", icon: \"power\" }]", {"power"}},
      {"OrvikIcon { name: \"forward\"; size: 18 }", {"forward"}},
      {"OrvikIcon {\n  name: revealed ? \"eye-off\" : \"eye\"\n  Accessible.name: qsTr(\"x\")\n}",
       {"eye-off", "eye"}},
      // Compared with, or the start of a name built at run time: not names themselves.
      {"OrvikIcon { name: tone === \"success\" ? \"check-circle\" : \"info\" }",
       {"check-circle", "info"}},
      {"OrvikIcon { name: \"layout-\" + lines.layoutName }", {}},
      {"OrvikButton { iconName: vm.icon === \"progress\" ? \"\" : vm.icon }", {}},
      // A name outside an icon, a name bound to a property, no literal at all.
      {"Item { name: \"not-an-icon\"; Accessible.name: \"back\" }", {}},
      {"OrvikIcon { name: control.iconName }", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qml);
    EXPECT_EQ(iconNamesUsed(QString::fromUtf8(c.qml)), c.names);
  }
}

TEST(IconNames, EveryNameInTheQmlHasADrawing) {
  const QString root = QStringLiteral(VELMORA_QML_SOURCES);
  QFile iconFile(root + QStringLiteral("/ui/OrvikIcon.qml"));
  ASSERT_TRUE(iconFile.open(QIODevice::ReadOnly)) << iconFile.fileName().toStdString();
  const QSet<QString> drawn = drawnIconNames(QString::fromUtf8(iconFile.readAll()));
  ASSERT_GT(drawn.size(), 10) << "the icon table was not read";

  int files = 0;
  for (QDirIterator it(root, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    QFile file(it.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ++files;
    for (const QString& used : iconNamesUsed(QString::fromUtf8(file.readAll()))) {
      EXPECT_TRUE(drawn.contains(used)) << file.fileName().mid(root.size() + 1).toStdString()
                                        << ": no icon named \"" << used.toStdString() << "\"";
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace velmora::testing
