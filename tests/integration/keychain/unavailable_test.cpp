// Without a reachable Secret Service every operation fails as "secureStorageError".

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "../../unit/network/test_support.h"
#include "core/storage/secure_token_store.h"

using namespace velmora;
using namespace velmora::testing;

// Reads, writes and reads again on one store and expects the same failure from all three; finish()
// hands back the outcome whose failure() is compared. The second read shows that the attempted
// write did not change what a read reports.
TEST(SecureTokenStore, UnreachableSecretServiceIsASecureStorageError) {
  SecureTokenStore store(QStringLiteral("velmora.test.unreachable.token"));
  EXPECT_EQ(finish(store.read())->failure(), failures::secureStorageError());
  EXPECT_EQ(finish(store.write(QStringLiteral("t")))->failure(), failures::secureStorageError());
  EXPECT_EQ(finish(store.read())->failure(), failures::secureStorageError());
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
