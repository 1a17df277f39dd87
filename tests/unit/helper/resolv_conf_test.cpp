// /etc/resolv.conf is rewritten in place: it may be a bind mount or a link, and must never be
// created or renamed over.
#include "resolv_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Checks reading and rewriting of resolv.conf on real files, in a temporary directory made for
// each fixture test and removed after it. Text is compared through contents() and file identity
// through inode(): a rewrite must change the first and keep the second, since renaming a new file
// over the path would bring a new inode. The failure cases also check that no file was created.
std::string contents(const fs::path& file) {
  std::stringstream s;
  s << std::ifstream(file).rdbuf();
  return s.str();
}

ino_t inode(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_ino;
}

class ResolvConf : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so this must be a writable array; afterwards it holds the
    // real path.
    char tmpl[] = "/tmp/orvik-resolv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "resolv.conf";
    std::ofstream(file_) << original_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path file_;
  const std::string original_ =
      "# written by the network manager\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
      "search example.test\noptions edns0\n";
};

TEST(TunnelResolvConf, NamesOnlyTheTunnel) {
  EXPECT_EQ(orvik::tunnelResolvConf(false), "nameserver 172.19.0.2\n");
  EXPECT_EQ(orvik::tunnelResolvConf(true), "nameserver 172.19.0.2\nnameserver fdfe:dcba:9876::2\n");
}

TEST_F(ResolvConf, RewritesTheSameFileAndRestoresIt) {
  const auto before = inode(file_);
  std::string error;
  const auto saved = orvik::readResolvConf(file_, error);
  ASSERT_EQ(saved, original_) << error;
  ASSERT_TRUE(orvik::rewriteInPlace(file_, orvik::tunnelResolvConf(true), error)) << error;
  // The tunnel text is shorter than the original, so this also fails if old bytes remain at the
  // end of the file.
  EXPECT_EQ(contents(file_), orvik::tunnelResolvConf(true));
  EXPECT_EQ(inode(file_), before);
  ASSERT_TRUE(orvik::rewriteInPlace(file_, *saved, error)) << error;
  EXPECT_EQ(contents(file_), original_);
  EXPECT_EQ(inode(file_), before);
}

TEST_F(ResolvConf, WritesALinksTargetAndKeepsTheLink) {
  const auto link = dir_ / "link.conf";
  fs::create_symlink(file_, link);
  std::string error;
  ASSERT_TRUE(orvik::rewriteInPlace(link, "nameserver 172.19.0.2\n", error)) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(file_), "nameserver 172.19.0.2\n");
}

TEST_F(ResolvConf, NeverCreatesOrWritesAnythingButARegularFile) {
  std::string error;
  EXPECT_FALSE(orvik::rewriteInPlace(dir_ / "missing.conf", "x\n", error));
  EXPECT_FALSE(fs::exists(dir_ / "missing.conf"));

  fs::create_symlink(dir_ / "dangling-target", dir_ / "dangling.conf");
  // The link itself exists, so an open that may create files would follow it and make the target.
  EXPECT_FALSE(orvik::rewriteInPlace(dir_ / "dangling.conf", "x\n", error));
  EXPECT_FALSE(fs::exists(dir_ / "dangling-target"));

  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Nothing holds the FIFO's other end, so an ordinary blocking open would hang; both calls have
  // to come back with a refusal.
  EXPECT_FALSE(orvik::rewriteInPlace(dir_ / "fifo", "x\n", error));
  EXPECT_FALSE(orvik::readResolvConf(dir_ / "fifo", error));
}

}  // namespace
