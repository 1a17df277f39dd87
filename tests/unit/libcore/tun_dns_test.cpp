// The tunnel's resolver pieces and the helper's protocol as the core reads it: DNS queries and
// answers from untrusted bytes, empty answers, the bounded memory of names, the helper's answer
// lines, resolv.conf and DNS server addresses.
#include <gtest/gtest.h>

#include "dns.hpp"
#include "helper_link.hpp"
#include "loopback_kit.h"
#include "tun.hpp"

namespace velmora::core {
namespace {

// Header, then each label of name, then type and class IN.
Bytes query(const std::string& name, uint16_t type, uint16_t id = 0xBEEF) {
  // The flags 0x01 0x00 ask for recursion, and the counts announce one question and nothing else,
  // 12 bytes in all.
  Bytes b = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // "a.test" becomes 1 'a' 4 "test" and then the closing zero. After the last label start is one
  // past the size, which ends the loop. An empty name writes only the closing zero, and a name
  // must come without a trailing dot, which would add an empty label. Label and name lengths are
  // not checked, so tests can build oversized names.
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
  b.push_back(static_cast<uint8_t>(type >> 8));
  b.push_back(static_cast<uint8_t>(type));
  b.push_back(0);
  b.push_back(1);
  return b;
}

// The query turned into an answer whose records name the question by a compression pointer.
Bytes answer(Bytes q, const std::vector<std::pair<uint16_t, Bytes>>& records) {
  // The flags now mark a response with recursion asked for and available. Only the low byte of the
  // answer count is set, so at most 255 records fit.
  q[2] = 0x81;
  q[3] = 0x80;
  q[7] = static_cast<uint8_t>(records.size());
  for (const auto& [type, data] : records) {
    // The name is a pointer to offset 12, where the question starts right after the header. The
    // time to live is 0x012C, 300 seconds. The data length is written as one byte, so data must
    // stay under 256 bytes.
    Bytes r = {
        0xC0, 12, static_cast<uint8_t>(type >> 8),  static_cast<uint8_t>(type), 0, 1, 0, 0, 0x01,
        0x2C, 0,  static_cast<uint8_t>(data.size())};
    r.insert(r.end(), data.begin(), data.end());
    q.insert(q.end(), r.begin(), r.end());
  }
  return q;
}

TEST(TunDns, QueriesAreReadAndMalformedOnesRefused) {
  auto q = parseDnsQuery(query("Www.Example.TEST", kDnsTypeAAAA, 0x1234));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_EQ(q->name, "www.example.test");
  EXPECT_EQ(q->type, kDnsTypeAAAA);
  // end is the offset just past the question, which is the whole message when no other records
  // follow. The type does not change the length, so type 1 serves for comparison.
  EXPECT_EQ(q->end, query("Www.Example.TEST", 1).size());

  const Bytes good = query("a.test", kDnsTypeA);
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  Bytes longName;
  for (int i = 0; i < 5; ++i) longName.insert(longName.end(), 63, 'a');
  std::string tooLong;
  // Five labels of 60 characters with their dots and "test" make 309. Each label is within the
  // limit of 63, so it is the total length that gets the name refused.
  for (int i = 0; i < 5; ++i) tooLong += std::string(60, 'a') + ".";
  tooLong += "test";
  Bytes pointer = cut(good, 12);
  // The header stays and the question name is replaced by a pointer.
  pointer.insert(pointer.end(), {0xC0, 12, 0, 1, 0, 1});
  const struct {
    const char* name;
    Bytes message;
  } bad[] = {
      {"short header", cut(good, 11)},
      {"a response", with(good, 2, 0x81)},
      {"opcode 2", with(good, 2, 0x10)},
      {"two questions", with(good, 5, 2)},
      {"label past the end", with(good, 12, 40)},
      {"no type and class", cut(good, good.size() - 2)},
      {"compression in a query", pointer},
      {"reserved label type", with(good, 12, 0x41)},
      {"name over 253", query(tooLong, 1)},
      {"blank in a name", query("a b.test", 1)},
  };
  for (const auto& c : bad) EXPECT_FALSE(parseDnsQuery(c.message)) << c.name;
}

TEST(TunDns, AnswersGiveTheirAddressesAndSurviveBadRecords) {
  const Bytes q = query("host.test", kDnsTypeA, 7);
  Bytes a = answer(q, {{5, {4, 'x', 'y', 'z', 0}},  // a CNAME is passed over
                       {kDnsTypeA, {192, 0, 2, 80}},
                       {kDnsTypeAAAA, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
                       {kDnsTypeA, {1, 2, 3}}});  // wrong length: not an address
  auto r = parseDnsResponse(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->name, "host.test");
  // Of four records two are kept, in the order they came. The AAAA address is taken although the
  // question asked for A.
  ASSERT_EQ(r->addresses.size(), 2u);
  EXPECT_EQ(r->addresses[0], IpAddr::v4({192, 0, 2, 80}));
  EXPECT_TRUE(r->addresses[1].v6);

  // A record whose data runs past the end, or a pointer loop, ends the list, not the parse.
  Bytes truncated = answer(q, {{kDnsTypeA, {192, 0, 2, 1}}});
  // The record still claims 4 bytes of data, but only 2 are left.
  truncated.resize(truncated.size() - 2);
  auto t = parseDnsResponse(truncated);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->addresses.empty());
  Bytes loop = answer(q, {{kDnsTypeA, {192, 0, 2, 1}}});
  // The first record starts right after the question, at offset 27 for this name, so the two bytes
  // become a pointer to offset 27 itself. A reader that followed it without a limit would never
  // return.
  loop[q.size()] = 0xC0;
  loop[q.size() + 1] = static_cast<uint8_t>(q.size());  // points at itself
  auto l = parseDnsResponse(loop);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->addresses.empty());
  EXPECT_FALSE(parseDnsResponse(q)) << "a query is no response";
}

TEST(TunDns, EmptyAnswerKeepsTheQuestionAndDropsTheRest) {
  Bytes q = query("v6.test", kDnsTypeAAAA, 0x4242);
  // The count is raised to match the record added below. Its name is the root, its type is 41 and
  // it has no data.
  q[11] = 1;  // an additional record (EDNS) follows
  q.insert(q.end(), {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0});
  auto parsed = parseDnsQuery(q);
  ASSERT_TRUE(parsed);
  Bytes a = buildDnsEmptyAnswer(q, *parsed, kDnsNxDomain);
  // The answer is cut right after the question, so the additional record is gone and its count
  // (byte 11) must be zero too. Otherwise a reader would look for a record that is not there.
  ASSERT_EQ(a.size(), parsed->end);
  EXPECT_EQ(a[0], 0x42);
  EXPECT_EQ(a[2] & 0x80, 0x80);
  EXPECT_EQ(a[2] & 0x01, 0x01) << "RD as asked";
  EXPECT_EQ(a[3] & 0x0F, kDnsNxDomain);
  EXPECT_EQ(a[11], 0);
  auto r = parseDnsResponse(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "v6.test");
  EXPECT_EQ(r->rcode, kDnsNxDomain);
  EXPECT_TRUE(r->addresses.empty());
}

TEST(TunDns, AnAnswerTooBigIsCutToItsQuestionWithTruncationSet) {
  const Bytes q = query("big.test", kDnsTypeA, 0x0102);
  Bytes a = answer(q, {{kDnsTypeA, {192, 0, 2, 1}}, {kDnsTypeA, {192, 0, 2, 2}}});
  auto r = parseDnsResponse(a);
  ASSERT_TRUE(r);
  Bytes cut = truncatedDnsAnswer(a, *r);
  ASSERT_EQ(cut.size(), q.size());
  // This is the truncation bit, which tells the asker to try again over TCP.
  EXPECT_EQ(cut[2] & 0x02, 0x02);
  auto again = parseDnsResponse(cut);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 0x0102);
  EXPECT_EQ(again->name, "big.test");
  EXPECT_TRUE(again->addresses.empty());
  // The answer count has to drop to zero along with the two records.
  EXPECT_EQ(cut[7], 0);
}

TEST(TunDns, NameMemoryForgetsTheLeastRecentlyUsed) {
  NameMemory names(2);
  const IpAddr a = IpAddr::v4({192, 0, 2, 1}), b = IpAddr::v4({192, 0, 2, 2}),
               c = IpAddr::v4({192, 0, 2, 3});
  names.remember(a, "a.test");
  names.remember(b, "b.test");
  // The lookup itself counts as use. Without it a would be the oldest entry, and adding c would
  // push out a instead of b.
  EXPECT_EQ(names.nameOf(a), "a.test");  // a is now the most recent
  names.remember(c, "c.test");
  EXPECT_EQ(names.size(), 2u);
  EXPECT_FALSE(names.nameOf(b));
  EXPECT_EQ(names.nameOf(c), "c.test");
  // Remembering a known address replaces its name and takes no second slot, so the size stays 2.
  names.remember(a, "renamed.test");
  EXPECT_EQ(names.nameOf(a), "renamed.test");
  EXPECT_EQ(names.size(), 2u);
}

TEST(TunHelperLink, AnswerLinesAndEncoding) {
  auto ok =
      parseHelperAnswer("OK name=orvik0 addr4=172.19.0.1/30 egress4=- socket=orvik%20tun%2Fx");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->fields["addr4"], "172.19.0.1/30");
  EXPECT_EQ(ok->fields["socket"], "orvik tun/x");
  // The text after the code is a single encoded word, because a plain blank separates the parts of
  // the line.
  auto err = parseHelperAnswer("ERR busy another%20client%20holds%20it");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->ok);
  EXPECT_EQ(err->code, "busy");
  EXPECT_EQ(err->text, "another client holds it");
  EXPECT_FALSE(parseHelperAnswer(""));
  EXPECT_FALSE(parseHelperAnswer("HELLO"));

  EXPECT_EQ(percentEncode("exclude=192.0.2.1,2001:db8::1"), "exclude=192.0.2.1,2001:db8::1");
  // A blank and a line break would split the line, and a bare percent sign would be read as an
  // escape, so these three are encoded. Commas, colons, dots and equals signs pass unchanged.
  EXPECT_EQ(percentEncode("a b%\n"), "a%20b%25%0A");
  EXPECT_EQ(percentDecode(percentEncode("tok en%")), "tok en%");
  EXPECT_EQ(percentDecode("%4"), "%4") << "a cut escape stays as it is";
}

TEST(TunHelperLink, UpstreamServersFromResolvConf) {
  // The order of the file is kept, a repeated server is listed once, the zone after the percent
  // sign is cut off, and lines that do not give an address are skipped.
  EXPECT_EQ(nameServersIn("# comment\nnameserver 192.0.2.53\nnameserver fe80::1%eth0\n"
                          "nameserver 192.0.2.53\nnameserver not-an-address\nsearch x\n"),
            (std::vector<std::string>{"192.0.2.53", "fe80::1"}));
  const std::string dir = testkit::makeTempDir("velmora-resolv");
  testkit::writeFile(dir + "/stub", "nameserver 127.0.0.53\noptions edns0\n");
  testkit::writeFile(dir + "/upstream", "nameserver 198.51.100.53\n");
  testkit::writeFile(dir + "/plain", "nameserver 127.0.0.53\nnameserver 192.0.2.9\n");
  // The second file is used only when the first names nothing but the local stub at 127.0.0.53. If
  // the second is missing, the stub is kept, so the list does not end up empty. A first file that
  // also names another server is taken as it is.
  EXPECT_EQ(systemNameServers(dir + "/stub", dir + "/upstream"),
            std::vector<std::string>{"198.51.100.53"});
  EXPECT_EQ(systemNameServers(dir + "/stub", dir + "/missing"),
            std::vector<std::string>{"127.0.0.53"});
  EXPECT_EQ(systemNameServers(dir + "/plain", dir + "/upstream"),
            (std::vector<std::string>{"127.0.0.53", "192.0.2.9"}));
}

TEST(TunHelperLink, DnsServerAddresses) {
  const struct {
    const char* text;
    const char* host;  // null: refused
    uint16_t port;
  } cases[] = {
      {"udp://198.51.100.53", "198.51.100.53", 53},
      {"udp://198.51.100.53:5353", "198.51.100.53", 5353},
      {"192.0.2.1", "192.0.2.1", 53},
      {"2001:db8::53", "2001:db8::53", 53},
      {"udp://[2001:db8::53]:54", "2001:db8::53", 54},
      {"tcp://192.0.2.1", nullptr, 0},
      {"udp://dns.test", nullptr, 0},
      {"local", nullptr, 0},
      {"udp://192.0.2.1:0", nullptr, 0},
      {"udp://192.0.2.1:99999", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto t = parseDnsServer(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(t) << c.text;
      // A refused address leaves nothing to look into, so the checks on host and port are skipped.
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

}  // namespace
}  // namespace velmora::core
