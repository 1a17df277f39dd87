// The watch on resolv.conf sees another program's rewrite however it is done, follows the file
// to wherever it lies afterwards, and keeps quiet about other files.
#include "resolv_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ResolvWatch : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "run2");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
  }
  // Puts a file or a link in place by rename, as network managers do.
  static void renameOver(const fs::path& to, const std::function<void(const fs::path&)>& make) {
    const fs::path temp = to.string() + ".tmp";
    make(temp);
    fs::rename(temp, to);
  }

  // What the watch says about the events a step caused (it waits for the first of them).
  static bool seen(orvik::ResolvConfWatch& watch) {
    pollfd p{watch.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "no event at all";
    return watch.takeEvents();
  }

  fs::path dir_;
};

TEST_F(ResolvWatch, SeesEveryKindOfRewrite) {
  const fs::path file = dir_ / "etc" / "resolv.conf";
  const fs::path target = dir_ / "run" / "resolv.conf";
  const fs::path other = dir_ / "run2" / "resolv.conf";
  struct Step {
    const char* name;
    std::function<void()> act;
    bool relevant;
  };
  const std::vector<Step> steps = {
      {"written in place", [&] { write(file, "nameserver 192.0.2.53\n"); }, true},
      {"another file of the directory", [&] { write(dir_ / "etc" / "hosts", "x\n"); }, false},
      {"a new file renamed over it",
       [&] { renameOver(file, [](const fs::path& p) { write(p, "nameserver 192.0.2.54\n"); }); },
       true},
      {"the new file written in place", [&] { write(file, "nameserver 192.0.2.55\n"); }, true},
      {"turned into a link",
       [&] {
         write(target, "nameserver 192.0.2.56\n");
         renameOver(file, [&](const fs::path& p) { fs::create_symlink(target, p); });
       },
       true},
      {"the link's target written in place", [&] { write(target, "nameserver 192.0.2.57\n"); },
       true},
      {"a new target renamed into place",
       [&] { renameOver(target, [](const fs::path& p) { write(p, "nameserver 192.0.2.58\n"); }); },
       true},
      {"another file beside the target", [&] { write(dir_ / "run" / "other", "x\n"); }, false},
      {"the link turned elsewhere",
       [&] {
         write(other, "nameserver 192.0.2.59\n");
         renameOver(file, [&](const fs::path& p) { fs::create_symlink(other, p); });
       },
       true},
      {"the old target no longer counts", [&] { write(target, "nameserver 192.0.2.60\n"); }, false},
      {"the new target written in place", [&] { write(other, "nameserver 192.0.2.61\n"); }, true},
  };
  write(file, "nameserver 192.0.2.1\n");
  orvik::ResolvConfWatch watch(file.string());
  std::string error;
  ASSERT_TRUE(watch.start(error)) << error;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // A file of no interest in the watched directory comes last: once its event is there,
    // whatever the step caused is there before it.
    if (!step.relevant) write(dir_ / "etc" / "marker", "x\n");
    EXPECT_EQ(seen(watch), step.relevant);
  }
  watch.stop();
  EXPECT_FALSE(watch.active());
}

TEST_F(ResolvWatch, RefusesToStartWithoutItsDirectory) {
  orvik::ResolvConfWatch watch((dir_ / "missing" / "resolv.conf").string());
  std::string error;
  EXPECT_FALSE(watch.start(error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(watch.active());
}

}  // namespace
