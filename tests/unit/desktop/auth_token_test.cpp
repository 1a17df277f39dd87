/*
 * Checks when a token file is kept, when it is replaced, and what a failure gives back. The
 * fixture names a separate temporary directory for each test; a test may plant a file with
 * write(), then runs ensure() and looks at the outcome through read() and the file's mode. Success
 * is nullopt and failure is a text, so a test can compare either directly. The encoder is tested
 * on its own, without files.
 */
#include "core/vpn/desktop/portable/auth_token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class AuthTokenFile : public testing::Test {
 protected:
  void SetUp() override {
    // Only the path is made here, not the directory, so ensure() can be tested with nothing on
    // disk. The random number keeps simultaneous runs apart.
    dir_ = fs::temp_directory_path() /
           ("velmora-token-" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "tunnel-auth-token"; }
  void write(const std::string& text,
             fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(dir_);
    std::ofstream(file(), std::ios::binary) << text;
    // The temporary stream above is already closed, so the text is on disk; setting the mode
    // outright makes it independent of the umask.
    fs::permissions(file(), perms);
  }
  // A missing file reads as an empty string, so the size checks also notice a token that was not
  // written.
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::optional<std::string> ensure() { return _ensureAuthToken(dir_, DesktopTunPlatform::linux); }

  fs::path dir_;
};

// Blanks at the ends do not count: the padded case is 35 bytes but 31 characters once trimmed, so
// it is replaced.
TEST_F(AuthTokenFile, KeepsOrReplacesByLength) {
  const struct {
    const char* name;
    std::string content;
    bool kept;
  } cases[] = {
      {"31 characters", std::string(31, 'a'), false},
      {"31 characters padded with blanks", "  " + std::string(31, 'a') + " \n", false},
      {"32 characters", std::string(32, 'a'), true},
      {"32 characters of any kind", "a b\tc" + std::string(27, '#'), true},
      {"32 two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.content);
    EXPECT_EQ(ensure(), std::nullopt);
    if (c.kept) {
      EXPECT_EQ(read(), c.content);
    } else {
      const auto token = read();
      EXPECT_EQ(token.size(), 43u);
      EXPECT_EQ(token.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
    }
  }
}

// Mode bits say who may read the file only on POSIX; the Windows access list has its own tests
// (tests/win32).
#ifndef _WIN32
TEST_F(AuthTokenFile, CreatesAnOwnerOnlyFileWithItsDirectory) {
  dir_ /= "nested/deeper";
  EXPECT_EQ(ensure(), std::nullopt);
  EXPECT_EQ(read().size(), 43u);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto first = read();
  EXPECT_EQ(ensure(), std::nullopt);
  EXPECT_EQ(read(), first);  // a good token stays
}

TEST_F(AuthTokenFile, ATokenOthersCanReadIsReplaced) {
  // Long enough to be kept at 40 characters, so only the mode can cause the replacement.
  const std::string exposed(40, 'x');
  write(exposed, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(ensure(), std::nullopt);
  EXPECT_NE(read(), exposed);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

#endif

TEST_F(AuthTokenFile, FailuresGiveTheFailureText) {
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "a file where the directory should be";
  EXPECT_EQ(ensure(), std::string(kAuthTokenFailureMessage));
  // With the blocking file gone, the next failure can only come from the random source, which
  // gives 5 bytes whatever is asked.
  fs::remove(dir_);

  const auto shortRandom = [](std::size_t) { return std::vector<std::uint8_t>(5); };
  EXPECT_EQ(_ensureAuthToken(dir_, DesktopTunPlatform::linux, shortRandom),
            std::string(kAuthTokenFailureMessage));
}

TEST(EncodeAuthToken, UrlSafeWithoutPadding) {
  const std::vector<std::uint8_t> bytes(32, 0xFB);
  const auto token = encodeAuthToken(bytes);
  EXPECT_EQ(token.size(), 43u);
  // FB FB FB splits into the six-bit values 62, 63, 47, 59, which covers both URL-safe characters.
  EXPECT_EQ(token.substr(0, 4), "-_v7");
  EXPECT_EQ(encodeAuthToken(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg");
  EXPECT_NE(encodeAuthToken(secureRandomBytes(32)), encodeAuthToken(secureRandomBytes(32)));
}

}  // namespace
}  // namespace velmora::desktop
