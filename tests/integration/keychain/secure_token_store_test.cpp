// SecureTokenStore against a real Secret Service (run under dbus-run-session with an unlocked
// gnome-keyring; see scripts/test).

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QUuid>

#include "../../unit/network/test_support.h"
#include "core/storage/secure_token_store.h"

using namespace velmora;
using namespace velmora::testing;

namespace {
QString freshKey() {
  return QStringLiteral("velmora.test.%1.token")
      .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
}
}  // namespace

TEST(SecureTokenStore, WritesReadsAndClearsThroughTheSecretService) {
  const QString key = freshKey();
  SecureTokenStore writer(key);
  EXPECT_FALSE(value(writer.read()).has_value());
  complete(writer.write(QStringLiteral("token-\u00e9-1")));
  EXPECT_EQ(value(writer.read()), QStringLiteral("token-\u00e9-1"));

  // A second store (a later start of the application) finds it in the keyring.
  SecureTokenStore later(key);
  EXPECT_EQ(value(later.read()), QStringLiteral("token-\u00e9-1"));
  complete(later.write(QStringLiteral("token-2")));
  EXPECT_EQ(value(SecureTokenStore(key).read()), QStringLiteral("token-2"));

  // Another namespace is another key.
  SecureTokenStore other(freshKey());
  EXPECT_FALSE(value(other.read()).has_value());

  complete(later.clear());
  EXPECT_FALSE(value(SecureTokenStore(key).read()).has_value());
  complete(later.clear());  // clearing what is not there is fine
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
