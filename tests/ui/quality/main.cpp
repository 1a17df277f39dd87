#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>

#include "shots.h"

// --shots DIR: besides checking, save a picture of every route in every combination to DIR.
int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const QStringList args = QCoreApplication::arguments();
  const qsizetype at = args.indexOf(QStringLiteral("--shots"));
  if (at >= 0 && at + 1 < args.size()) velmora::testing::shotsDirectory() = args.at(at + 1);
  return RUN_ALL_TESTS();
}
