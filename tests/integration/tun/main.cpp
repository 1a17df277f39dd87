#include <gtest/gtest.h>
#include <signal.h>

#include "client_role.h"

int main(int argc, char** argv) {
  // A client that died must not take the test down with it when the test writes to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  const int role = velmora::tuntest::runRoleIfAsked(argc, argv);
  if (role >= 0) return role;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
