/*
 * Checks the repository layer: how loosely typed JSON is read, which arguments are refused before
 * anything is sent, and which answers count as failures. The reader test needs no server; the
 * others send calls through an initialised client to the local server, then compare the outcome
 * with the recorded requests. Most checks are tables whose rows hold the input and the expected
 * result, with the row's name or input printed on a mismatch.
 */
#include "core/network/business_repository.h"
#include "network_fixture.h"

using namespace velmora;
using namespace velmora::testing;

namespace {
class RepositoryTest : public NetworkTest {
 protected:
  // Initialised after the base class, so the server already exists, and before repo, which takes
  // this client; keep the two in this order.
  std::shared_ptr<NebrinApiClient> client = readyClient();
  BusinessRepository repo{client};
};
}  // namespace

TEST(JsonReaders, LooseConversions) {
  // Only whole numbers and their text forms convert to an integer: 7 and "7" give 7, while 7.0,
  // "12abc" and true give 0. For asBool, 1, "1" and true count as true, but the text "true" does
  // not.
  struct Case {
    const char* json;
    qint64 asInt;
    bool asBool;
  } cases[] = {
      {"7", 7, false},      {R"("7")", 7, false},     {"null", 0, false}, {R"("")", 0, false},
      {R"("x")", 0, false}, {R"("12abc")", 0, false}, {"1", 1, true},     {R"("1")", 1, true},
      {"true", 0, true},    {R"("true")", 0, false},  {"7.0", 0, false},  {R"("-3")", -3, false},
      {"[1]", 0, false},    {"{}", 0, false},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(asInt(v), c.asInt) << c.json;
    EXPECT_EQ(asBool(v), c.asBool) << c.json;
  }
  // A value of the wrong shape becomes an empty object or list instead of an error, and an entry
  // that is not an object keeps its place: [{"a":1},2,"x"] still gives three entries.
  EXPECT_EQ(asMap(Json::parse("[1]")), Json::object());
  const auto list = asList(Json::parse(R"([{"a":1},2,"x"])"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], Json::parse(R"({"a":1})"));
  EXPECT_EQ(list[1], Json::object());
  EXPECT_TRUE(asList(Json::parse(R"({"a":1})")).empty());
  // Shows that text() turns the number 12 into "12" and reads null and absent keys alike as empty,
  // while field() also trims, so " t " becomes "t".
  const Json m = Json::parse(R"({"n":12,"s":" t ","z":null})");
  EXPECT_EQ(text(m, "n"), "12");
  EXPECT_EQ(field(m, "s"), "t");
  EXPECT_EQ(text(m, "z"), "");
  EXPECT_EQ(text(m, "absent"), "");
}

TEST_F(RepositoryTest, NodesOfALine) {
  server->answer("/api/node_list", 200, R"({"errCode":0,"data":[{"id":1},7]})");
  server->answer("/api/auto_node_list", 200, R"({"errCode":0,"data":[{"id":2}]})");
  // Level 50 is sent as type free with no level at all; 100 and 200 are sent as type vip with the
  // level as text, not as a number.
  struct Case {
    qint64 level;
    const char* body;
  } cases[] = {
      {50, R"({"line_id":"L1","type":"free"})"},
      {100, R"({"line_id":"L1","type":"vip","level":"100"})"},
      {200, R"({"line_id":"L1","type":"vip","level":"200"})"},
  };
  for (const auto& c : cases) {
    // Records are cleared in each round so that the single request found below belongs to this
    // level.
    server->clearRecords();
    Line line{"L1", "Tier", "Japan", "JP", c.level};
    const auto nodes = value(repo.nodes(line));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1], Json::object());  // a non-object entry reads as an empty object
    const auto sent = server->requests("/api/node_list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(Json::parse(sent[0].body), Json::parse(c.body)) << c.level;
  }
  // Without a line, the automatic list is fetched from its own path by GET.
  const auto automatic = value(repo.nodes(std::nullopt));
  EXPECT_EQ(automatic.size(), 1u);
  EXPECT_EQ(server->requests("/api/auto_node_list")[0].method, "GET");
}

TEST_F(RepositoryTest, ValidationBeforeSending) {
  server->answer("/api/feedback_commit", 200, R"({"errCode":0})");
  server->answer("/api/bulletin_read", 200, R"({"errCode":0})");
  server->answer("/api/revoke_device", 200, R"({"errCode":0})");
  // Exactly at the length limit. The limit applies after trimming: two spaces on each side make
  // 2004 characters, which are still sent, while one more letter makes 2001 and is refused.
  const QString longest(2000, QChar(u'a'));
  struct Case {
    // Rows with sent false must fail before any traffic. The types on either side of the range, 0
    // and 5, are refused, while 1 with blank text fails for its content and 4 goes through.
    const char* name;
    std::function<QCoro::Task<void>()> call;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"feedback type 5", [&] { return repo.sendFeedback(5, "text"); }, false},
      {"feedback type 0", [&] { return repo.sendFeedback(0, "text"); }, false},
      {"blank feedback", [&] { return repo.sendFeedback(1, "   \n"); }, false},
      {"2001 characters", [&] { return repo.sendFeedback(1, longest + "b"); }, false},
      {"2000 characters", [&] { return repo.sendFeedback(4, "  " + longest + "  "); }, true},
      {"bulletin 0", [&] { return repo.readBulletin(0); }, false},
      {"bulletin 3", [&] { return repo.readBulletin(3); }, true},
      {"device without id", [&] { return repo.revokeDevice(Json::parse(R"({"id":" "})")); }, false},
      {"this device", [&] { return repo.revokeDevice(Json::parse(R"({"id":"d1","is_self":1})")); },
       false},
      {"other device", [&] { return repo.revokeDevice(Json::parse(R"({"id":"d2","is_self":0})")); },
       true},
  };
  for (const auto& c : cases) {
    server->clearRecords();
    auto o = finish(c.call());
    // Counts requests on every path, so a refused call that reached some other endpoint would show
    // up too.
    EXPECT_EQ(server->requests().size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_FALSE(o->error) << c.name;
    } else {
      EXPECT_EQ(o->failure(), failures::invalidRequest()) << c.name;
    }
  }
  // Cleared once for the two calls that follow, so index 0 is the feedback and index 1 the
  // bulletin.
  server->clearRecords();
  complete(repo.sendFeedback(2, "  hello  "));
  EXPECT_EQ(Json::parse(server->requests()[0].body),
            Json::parse(R"({"type":2,"content":"hello","img_url":""})"));
  complete(repo.readBulletin(9));
  // A single id is still sent as a list: 9 becomes [9].
  EXPECT_EQ(Json::parse(server->requests()[1].body), Json::parse(R"({"bulletin_ids":[9]})"));
}

TEST_F(RepositoryTest, AnswerChecks) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    // These lambdas are coroutines that go on using their captures after suspending, so the
    // closure must outlive the task; the cases vector holds it until finish() returns.
    std::function<QCoro::Task<bool>()> call;  // true when the value is as expected
    // When set, the call must fail with exactly this and the boolean is not looked at; when empty,
    // the call must succeed and give true.
    std::optional<ApiFailure> failure;
  };
  const std::vector<Case> cases = {
      {"unread as text", "/api/bulletin_unread_count",
       R"({"errCode":0,"data":{"unread_count":"3"}})",
       [&]() -> QCoro::Task<bool> { co_return co_await repo.unreadCount() == 3; }, std::nullopt},
      {"negative unread", "/api/bulletin_unread_count",
       R"({"errCode":0,"data":{"unread_count":-1}})",
       [&]() -> QCoro::Task<bool> { co_return co_await repo.unreadCount() == 0; },
       failures::responseDecodeError()},
      {"unread missing", "/api/bulletin_unread_count", R"({"errCode":0,"data":{}})",
       [&]() -> QCoro::Task<bool> { co_return co_await repo.unreadCount() == 0; },
       failures::responseDecodeError()},
      {"claim refused", "/api/free_member_claim", R"({"errCode":0,"data":{"claimed":false}})",
       [&]() -> QCoro::Task<bool> { co_return !(co_await repo.claimWelfare()).is_null(); },
       failures::trialUnavailable()},
      {"claim without flag", "/api/free_member_claim", R"({"errCode":0,"data":{}})",
       [&]() -> QCoro::Task<bool> { co_return !(co_await repo.claimWelfare()).is_null(); },
       failures::responseDecodeError()},
      {"claim granted", "/api/free_member_claim", R"({"errCode":0,"data":{"claimed":"1"}})",
       [&]() -> QCoro::Task<bool> { co_return !(co_await repo.claimWelfare()).is_null(); },
       std::nullopt},
      {"bulletins with a non-object", "/api/bulletin_list", R"({"errCode":0,"data":[{},1]})",
       [&]() -> QCoro::Task<bool> { co_return (co_await repo.bulletins()).empty(); },
       failures::responseDecodeError()},
      {"check-in message", "/api/checkin_bonus", R"({"errCode":0,"msg":"+1 day","data":null})",
       [&]() -> QCoro::Task<bool> { co_return co_await repo.checkIn() == "+1 day"; }, std::nullopt},
      {"account without id", "/api/get_userinfo", R"({"errCode":0,"data":{"uid":""}})",
       [&]() -> QCoro::Task<bool> { co_return (co_await repo.account()).id.isEmpty(); },
       failures::responseDecodeError()},
      {"lines", "/api/region_list",
       R"({"errCode":0,"data":[{"country_name":"Japan","isocode":"jp","lines":[{"line_id":4,"name":"Free","group":"50"}]}]})",
       [&]() -> QCoro::Task<bool> {
         const auto lines = co_await repo.lines();
         // The answer is normalised on the way: line_id 4 becomes "4", isocode "jp" becomes "JP"
         // and the group "50" becomes the number 50.
         co_return lines.size() == 1 && lines[0] == Line{"4", "Free", "Japan", "JP", 50};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces any earlier answer for the path, which lets several rows in turn use the same
    // endpoint.
    server->answer(c.path, 200, c.body);
    auto o = finish(c.call());
    if (c.failure) {
      EXPECT_EQ(o->failure(), *c.failure) << c.name;
    } else {
      ASSERT_FALSE(o->error) << c.name;
      EXPECT_TRUE(*o->value) << c.name;
    }
  }
  // The groups travel in the query as one JSON-style list, not as a repeated parameter.
  EXPECT_EQ(server->requests("/api/region_list")[0].params.find("groups")->second, "[50,100,200]");
}
