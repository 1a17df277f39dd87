// The group state behind the C interface: what "select" accepts, which node "auto" follows after
// a round of delay tests, and when the host hears of a change.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "outbound_groups.hpp"

namespace velmora::core {
namespace {

// Holds three nodes in a fixed order and counts the announcements sent to the host. Tests feed
// delays by node index and end a round with testsDone(), which is when "auto" may move. The
// outcome is then read three ways: through selected() for the node traffic takes, through the
// groups() JSON for what the host is shown, and through changes_.
class OutboundGroupsTest : public ::testing::Test {
 protected:
  static std::vector<NodeConfig> nodes(std::initializer_list<const char*> tags) {
    std::vector<NodeConfig> out;
    for (const char* tag : tags) {
      NodeConfig n;
      n.tag = tag;
      out.push_back(n);
    }
    return out;
  }
  std::string selectedIn(const char* group) const {
    for (const auto& g : groups_.groups()) {
      if (g["tag"] == group) return g["selected"].get<std::string>();
    }
    // A missing group gives a text that matches no tag, so the test fails with a readable
    // difference.
    return "no such group";
  }

  // Declared before groups_, whose callback increments it, so it is initialised by the time that
  // callback can run.
  int changes_ = 0;
  OutboundGroups groups_{nodes({"n1", "n2", "n3"}), [this] { ++changes_; }};
};

TEST_F(OutboundGroupsTest, AutoFollowsTheLowestDelayAndStaysWhenEveryTestFails) {
  // Before any test has run, "auto" rests on the first node.
  EXPECT_EQ(groups_.selected()->tag, "n1");
  groups_.setDelay(0, 300);
  groups_.setDelay(1, 0);  // failed
  groups_.setDelay(2, 120);
  // Picks the lowest delay among nodes that answered: 120 beats 300, and the 0 of n2 means
  // failure, not the fastest reply.
  groups_.testsDone();
  EXPECT_EQ(selectedIn("auto"), "n3");
  EXPECT_EQ(groups_.selected()->tag, "n3");
  // The first group listed is "select", and its first item is "auto", which carries the delay of
  // the node it follows.
  EXPECT_EQ(groups_.groups()[0]["items"][0]["url-test-delay"], 120) << "auto reports its delay";

  for (size_t i = 0; i < 3; ++i) groups_.setDelay(i, 0);
  groups_.testsDone();
  EXPECT_EQ(selectedIn("auto"), "n3") << "a round where nothing answered moved auto";
  // Two announcements after six setDelay() and two testsDone() calls: the host hears of a finished
  // round, even one that left "auto" in place, and not of single results.
  EXPECT_EQ(changes_, 2);
}

TEST_F(OutboundGroupsTest, SelectAcceptsOnlyItsOwnMembers) {
  struct Case {
    const char* group;
    const char* outbound;
    bool accepted;
    const char* selected;  // "select"'s choice afterwards
    const char* node;      // the node traffic goes through afterwards
    int changes;           // announcements so far
  };
  // The rows run in order on one set of groups, so each starts from the state the previous row
  // left. In the last row "auto" leads to n1 because no delay has been measured.
  const Case cases[] = {
      {"select", "n2", true, "n2", "n2", 1},
      {"select", "n2", true, "n2", "n2", 1},  // no change, no announcement
      {"select", "n9", false, "n2", "n2", 1},
      {"auto", "n3", false, "n2", "n2", 1},
      {"n1", "n3", false, "n2", "n2", 1},
      {"select", "auto", true, "auto", "n1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.outbound);
    // select() returns an error text, which is empty when the choice was accepted.
    EXPECT_EQ(groups_.select(c.group, c.outbound).empty(), c.accepted);
    EXPECT_EQ(selectedIn("select"), c.selected);
    EXPECT_EQ(groups_.selected()->tag, c.node);
    EXPECT_EQ(changes_, c.changes);
  }
}

TEST_F(OutboundGroupsTest, DelayTestsCoverAGroupOrOneNode) {
  using Indices = std::vector<size_t>;
  // Indices follow the order the nodes were given in. "select" also offers "auto", but that is no
  // node to test and adds no index.
  EXPECT_EQ(groups_.members("auto"), Indices({0, 1, 2}));
  EXPECT_EQ(groups_.members("select"), Indices({0, 1, 2}));
  EXPECT_EQ(groups_.members("n2"), Indices({1}));
  // An unknown tag gives no list at all, which a caller can tell from a group with no members.
  EXPECT_EQ(groups_.members("n9"), std::nullopt);
}

TEST_F(OutboundGroupsTest, AnsweringFollowsTheLastRoundOnly) {
  EXPECT_EQ(groups_.answering(), std::nullopt) << "nothing is known before the first round";
  groups_.setDelay(1, 80);
  groups_.testsDone();
  EXPECT_EQ(groups_.answering(), true);
  // Node 1 was the only one to have answered, so its failure leaves nobody answering. The earlier
  // 80 must not linger.
  groups_.setDelay(1, 0);
  groups_.testsDone();
  EXPECT_EQ(groups_.answering(), false);
  groups_.select("select", "n2");
  EXPECT_EQ(groups_.answering(), false) << "a choice is not a test";
}

// A dead node is noticed from three failed dials close together; scattered failures, or a dial
// that got through in between, are the network's usual noise.
TEST(DialWatch, ThreeFailuresWithinTheWindowMakeANodeSuspect) {
  using namespace std::chrono_literals;
  enum Event { fail, ok };
  struct Step {
    Event event;
    // Offset from the case's start. An ok step's time is informational, since succeeded() takes
    // none.
    std::chrono::milliseconds at;
    bool suspect;  // what failed() answers (false for ok)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The 10s window runs from a streak's first failure and includes its end, so 10s still counts.
  // At 10001ms the streak from 0ms has expired and a new one starts there: 11s is its second
  // failure and 12s its third. A window sliding over the last three would already have fired at
  // 11s, with 5s and 10001ms.
  const std::vector<Case> cases = {
      {"three quick failures", {{fail, 0ms}, {fail, 100ms}, {fail, 200ms, true}}},
      {"the third just inside the window", {{fail, 0ms}, {fail, 1s}, {fail, 10s, true}}},
      {"spread wider than the window",
       {{fail, 0ms}, {fail, 5s}, {fail, 10001ms}, {fail, 11s}, {fail, 12s, true}}},
      {"a success in between", {{fail, 0ms}, {fail, 1s}, {ok, 2s}, {fail, 3s}, {fail, 4s}}},
      {"once per streak, then counted anew",
       {{fail, 0ms}, {fail, 1s}, {fail, 2s, true}, {fail, 3s}, {fail, 4s}, {fail, 5s, true}}},
  };
  for (const auto& c : cases) {
    DialWatch watch(2);
    // Times are passed in rather than read from the clock, so cases spanning seconds run without
    // waiting.
    const DialWatch::Clock::time_point start{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.event == ok) {
        watch.succeeded(0);
        continue;
      }
      EXPECT_EQ(watch.failed(0, start + step.at), step.suspect) << c.name << ", step " << i;
    }
  }

  DialWatch watch(2);
  const DialWatch::Clock::time_point start{};
  EXPECT_FALSE(watch.failed(0, start));
  EXPECT_FALSE(watch.failed(1, start));
  // The third failure overall but node 0's second; a count shared between nodes would report a
  // suspect here.
  EXPECT_FALSE(watch.failed(0, start));
  EXPECT_FALSE(watch.failed(1, start)) << "each node has its own count";
  EXPECT_FALSE(watch.failed(7, start)) << "an index outside the line is ignored";
}

TEST(OutboundGroupsWithoutNodes, ReportBothGroupsEmpty) {
  OutboundGroups groups({}, [] {});
  EXPECT_EQ(groups.selected(), nullptr);
  // Finishing a round with no nodes must neither pick one nor disturb the empty state.
  groups.testsDone();
  // Compared as text, so key order counts as well. "select" still offers "auto", while "auto" has
  // an empty choice and no items.
  EXPECT_EQ(groups.groups().dump(),
            R"([{"tag":"select","type":"selector","selected":"auto","items":)"
            R"([{"tag":"auto","type":"urltest","url-test-delay":0}]},)"
            R"({"tag":"auto","type":"urltest","selected":"","items":[]}])");
}

}  // namespace
}  // namespace velmora::core
