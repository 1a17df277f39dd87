// Operations: the answer comes once and only after the starting call, QML gets it through then()
// (also as a promise), and ending the owner from a handler is safe.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtQml/QJSEngine>
#include <QtTest/QSignalSpy>

#include "screen/operation.h"

namespace velmora {
namespace {

void drain() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

TEST(Operation, AnswersOnceOnALaterTurn) {
  QObject owner;
  auto* op = new Operation(&owner);
  QSignalSpy finished(op, &Operation::finished);
  EXPECT_TRUE(op->running());
  op->fail(QStringLiteral("noNodes"));
  op->succeed();  // too late: the first end counts
  EXPECT_EQ(finished.count(), 0) << "QML connects after the call that started it";
  EXPECT_TRUE(op->running());
  QCoreApplication::processEvents();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished.at(0).at(0).toBool());
  EXPECT_EQ(finished.at(0).at(1).toString(), "noNodes");
  EXPECT_FALSE(op->running());

  // A failure without a key still names one.
  auto* blank = new Operation(&owner);
  QSignalSpy blankFinished(blank, &Operation::finished);
  blank->fail({});
  QCoreApplication::processEvents();
  ASSERT_EQ(blankFinished.count(), 1);
  EXPECT_EQ(blankFinished.at(0).at(1).toString(), "requestFailed");
}

TEST(Operation, AHandlerMayEndTheOwner) {
  auto* owner = new QObject;
  QPointer<Operation> op = new Operation(owner);
  bool handled = false;
  QObject::connect(op, &Operation::finished, [&] {
    delete owner;  // a page that navigates away on success
    handled = true;
  });
  op->succeed();
  drain();
  EXPECT_TRUE(handled);
  EXPECT_TRUE(op.isNull()) << "one that QML never saw goes once answered";
}

TEST(Operation, QmlGetsTheAnswerThroughThen) {
  struct Case {
    const char* name;
    bool ok;
    const char* script;  // sets `seen`
    const char* expected;
  } cases[] = {
      {"success with key and value", true,
       "op.then(function (r) { seen = 'ok ' + r.key + ' ' + r.value },"
       "        function (e) { seen = 'failed' })",
       "ok passwordChangedSignIn /auth/login"},
      {"failure", false,
       "op.then(function (r) { seen = 'ok' },"
       "        function (e) { seen = 'failed ' + e.code + ' ' + e.key })",
       "failed -1 noNodes"},
      {"as a promise", true,
       "Promise.resolve(op).then(function (r) { seen = 'resolved ' + r.value })",
       "resolved /auth/login"},
      {"rejected promise", false,
       "Promise.resolve(op).catch(function (e) { seen = 'rejected ' + e.key })",
       "rejected noNodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QJSEngine engine;
    QObject owner;
    auto* op = new Operation(&owner);
    engine.globalObject().setProperty("op", engine.newQObject(op));
    engine.globalObject().setProperty("seen", "");
    const QJSValue started = engine.evaluate(QString::fromLatin1(c.script));
    ASSERT_FALSE(started.isError()) << started.toString().toStdString();
    if (c.ok) {
      op->succeed(QStringLiteral("passwordChangedSignIn"), QStringLiteral("/auth/login"));
    } else {
      op->fail(QStringLiteral("noNodes"));
    }
    drain();
    EXPECT_EQ(engine.globalObject().property("seen").toString(), c.expected);

    // Asked again once settled, it still answers, like a settled promise.
    engine.evaluate(
        "seen = ''; op.then(function (r) { seen = 'again' }, "
        "function (e) { seen = 'again' })");
    drain();
    EXPECT_EQ(engine.globalObject().property("seen").toString(), "again");
  }
}

}  // namespace
}  // namespace velmora
