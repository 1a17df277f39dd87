#include "core/vpn/desktop/portable/linux_port_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using test::readFixture;

TEST(ParseProcNetTcpListeners, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::uint16_t port;
    std::string reason;
    // Inodes of the listening sockets on the port; they are the link between the table and the fd
    // entries of a process.
    std::vector<std::uint64_t> inodes;
  };
  const std::vector<Case> cases = {
      // The connected socket of the same port (state 01) is not a listener.
      {"helper port", readFixture("proc_net_tcp.txt"), 18120, "ready", {51234}},
      {"other listener", readFixture("proc_net_tcp.txt"), 8080, "ready", {30001}},
      {"nobody", readFixture("proc_net_tcp.txt"), 18121, "listener_missing", {}},
      {"IPv6 dual stack", readFixture("proc_net_tcp6_dual_stack.txt"), 18120, "ready", {61000}},
      {"truncated line",
       readFixture("proc_net_tcp_truncated.txt"),
       18120,
       "malformed_listener",
       {}},
      {"empty", "", 18120, "listener_missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseProcNetTcpListeners(c.text, c.port);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.inodes, c.inodes);
  }
}

// A stand-in for /proc: net/tcp, net/tcp6 and per-process fd and exe links.
class FakeProc : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            // The process id: two runs at once (a sanitizer build beside the plain one) must not
            // share a tree.
            ("velmora-proc-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "net");
    helper_ = root_ / "bin" / "OrvikCli";
    other_ = root_ / "bin" / "nginx";
    fs::create_directories(helper_.parent_path());
    std::ofstream(helper_) << "helper";
    std::ofstream(other_) << "other";
  }
  void TearDown() override { fs::remove_all(root_); }

  void table(const char* name, const std::string& text) {
    std::ofstream(root_ / "net" / name) << text;
  }
  // Links are numbered from 0, like descriptors. A target such as socket:[51234] points to no
  // file, which is enough because the inode is carried by the link text.
  void process(int pid, const fs::path& exe, std::vector<std::string> fdLinks) {
    const auto dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    fs::create_symlink(exe, dir / "exe");
    int n = 0;
    for (const auto& link : fdLinks) fs::create_symlink(link, dir / "fd" / std::to_string(n++));
  }
  DesktopTunPortOwner owner() { return inspectLinuxPortOwner(18120, helper_, root_); }

  fs::path root_, helper_, other_;
};

TEST_F(FakeProc, HelperHoldsThePort) {
  table("tcp", readFixture("proc_net_tcp.txt"));
  // Only the second of three descriptors matches the listener's inode 51234. There is no tcp6
  // table in this tree, and the verdict is reached without it.
  process(4242, helper_, {"/dev/null", "socket:[51234]", "socket:[51240]"});
  process(900, other_, {"socket:[30001]"});
  EXPECT_EQ(owner(), DesktopTunPortOwner::helper);
}

TEST_F(FakeProc, AnotherProgramHoldsThePort) {
  table("tcp", readFixture("proc_net_tcp.txt"));
  process(4242, other_, {"socket:[51234]"});
  EXPECT_EQ(owner(), DesktopTunPortOwner::other);
}

// The IPv4 table leads to inode 51234 and the IPv6 table to 61000. Their holders differ, so no
// single owner can be named although the helper is one of them.
TEST_F(FakeProc, DualStackListenerOfAnotherProgramMakesTwoHolders) {
  table("tcp", readFixture("proc_net_tcp.txt"));
  table("tcp6", readFixture("proc_net_tcp6_dual_stack.txt"));
  process(4242, helper_, {"socket:[51234]"});
  process(5150, other_, {"socket:[61000]"});
  EXPECT_EQ(owner(), DesktopTunPortOwner::unknown);
}

TEST_F(FakeProc, NoVerdictWithoutAVisibleHolder) {
  table("tcp", readFixture("proc_net_tcp.txt"));
  // The listener's holder is not visible (another user's process): no verdict.
  process(900, other_, {"socket:[30001]"});
  // Inode 30001 belongs to the listener on port 8080, so no process here matches the one on 18120.
  EXPECT_EQ(owner(), DesktopTunPortOwner::unknown);
}

TEST_F(FakeProc, NoListenerOrNoTable) {
  EXPECT_EQ(owner(), DesktopTunPortOwner::unknown);
  // A table that cannot be parsed gives no verdict, even though a helper process with the usual
  // inode is present.
  table("tcp", readFixture("proc_net_tcp_truncated.txt"));
  process(4242, helper_, {"socket:[51234]"});
  EXPECT_EQ(owner(), DesktopTunPortOwner::unknown);
}

// What the log says of a port's holders: each socket's owner, and the process where this user
// can see it, by its executable or else its name, never with a control character.
TEST_F(FakeProc, HoldersAreDescribedAsFarAsTheyAreVisible) {
  const auto describe = [&] {
    return describeLinuxPortHolders(findLinuxPortHolders(18120, root_));
  };
  EXPECT_EQ(describe(), "no listener");

  table("tcp", readFixture("proc_net_tcp.txt"));
  // Root's listener with no visible holder (another user's process); the connected sockets of
  // the port and the listener of another port are not holders.
  process(900, other_, {"socket:[30001]", "socket:[51240]"});
  EXPECT_EQ(describe(), "pid=? uid=0 program=?");

  process(4242, helper_, {"/dev/null", "socket:[51234]"});
  table("tcp6", readFixture("proc_net_tcp6_dual_stack.txt"));
  // A dual-stack listener of another user whose executable is not readable: its name instead.
  const auto dir = root_ / "5150";
  fs::create_directories(dir / "fd");
  fs::create_symlink("socket:[61000]", dir / "fd" / "3");
  std::ofstream(dir / "comm") << "fake\nline\x1b\n";
  EXPECT_EQ(describe(), "pid=4242 uid=0 program=" + helper_.string() +
                            ", pid=5150 uid=1000 program=fake?line?");
}

TEST(ParseSocketLink, Table) {
  EXPECT_EQ(parseSocketLink("socket:[51234]"), 51234u);
  EXPECT_EQ(parseSocketLink("socket:[]"), std::nullopt);
  EXPECT_EQ(parseSocketLink("pipe:[51234]"), std::nullopt);
  // The digits must fill the brackets; 12x is refused and not read as 12.
  EXPECT_EQ(parseSocketLink("socket:[12x]"), std::nullopt);
}

}  // namespace
}  // namespace velmora::desktop
