// The arguments of tun.open and its answer line.
#include "tun_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvik::parseOpenRequest;

// Feeds argument lists to parseOpenRequest and checks the parsed request or the error text, then
// checks the answer line made from an OpenResult. split() cuts a line at spaces and drops empty
// pieces, so a case can be written as one readable line. Refusals are checked by a fragment of the
// message, which shows that the intended rule refused the line and not some other one.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= line.size()) {
    auto space = line.find(' ', pos);
    if (space == std::string::npos) space = line.size();
    if (space > pos) out.push_back(line.substr(pos, space - pos));
    pos = space + 1;
  }
  return out;
}

TEST(TunOpenRequest, AcceptsWhatTheCoreSends) {
  std::string error;
  const auto full = parseOpenRequest(
      split("mtu=1400 ipv6=on exclude=198.51.100.7,2001:db8::7,198.51.100.7 kill_switch=off "
            "strict_route=on"),
      error);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->mtu, 1400);
  EXPECT_TRUE(full->ipv6);
  EXPECT_FALSE(full->killSwitch);
  EXPECT_TRUE(full->strictRoute);
  // Duplicates collapse; order and families are kept.
  ASSERT_EQ(full->exclude.size(), 2u);
  EXPECT_EQ(full->exclude[0].text(), "198.51.100.7");
  EXPECT_EQ(full->exclude[1].family, AF_INET6);
  EXPECT_EQ(full->exclude[1].text(), "2001:db8::7");

  // Any order; an empty node list; the kill switch on unless said otherwise.
  const auto minimal = parseOpenRequest(split("exclude= ipv6=off mtu=576"), error);
  ASSERT_TRUE(minimal) << error;
  // 576 is accepted because ipv6 is off. The refusals below show 575 turned down in any case, and
  // 1000 turned down with ipv6 on, where at least 1280 is needed.
  EXPECT_EQ(minimal->mtu, 576);
  EXPECT_FALSE(minimal->ipv6);
  EXPECT_TRUE(minimal->exclude.empty());
  EXPECT_TRUE(minimal->killSwitch);
  EXPECT_FALSE(minimal->strictRoute);
}

TEST(TunOpenRequest, RefusesMalformedArguments) {
  // Each line has one thing wrong, so one rule answers for it. The malformed and out-of-range MTU
  // cases keep ipv6 off, so that the 1280 minimum cannot be what refuses them.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ipv6=on", "mtu is missing"},
      {"mtu=1400", "ipv6 is missing"},
      {"mtu=575 ipv6=off", "mtu must be"},
      {"mtu=65536 ipv6=off", "mtu must be"},
      {"mtu=14x0 ipv6=off", "mtu must be"},
      {"mtu= ipv6=off", "mtu must be"},
      {"mtu=-1 ipv6=off", "mtu must be"},
      {"mtu=1000 ipv6=on", "at least 1280"},
      {"mtu=1400 ipv6=yes", "ipv6 must be on or off"},
      {"mtu=1400 ipv6=on kill_switch=1", "kill_switch must be on or off"},
      {"mtu=1400 mtu=1400 ipv6=on", "given twice"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1 exclude=192.0.2.2", "given twice"},
      {"mtu=1400 ipv6=on name=orvik0", "unknown argument"},
      {"mtu=1400 ipv6=on strict_route", "without a value"},
      // Names are resolved by the core before it asks: the helper takes literals only.
      {"mtu=1400 ipv6=on exclude=node.example", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=fe80::1%eth0", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=[2001:db8::1]", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1,,192.0.2.2", "not an IP address"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1,", "ends with a comma"},
      {"mtu=1400 ipv6=on exclude=192.0.2.1/32", "not an IP address"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    // Fresh for each case, so that a message left by the one before cannot match.
    std::string error;
    EXPECT_FALSE(parseOpenRequest(split(line), error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

TEST(TunOpenRequest, BoundsTheNodeList) {
  std::string exclude = "exclude=";
  // Counting up to and including kMaxExcludes gives one entry more than allowed. The addresses
  // differ through i + 1, because repeated ones collapse and could bring the list back within the
  // bound.
  for (std::size_t i = 0; i <= orvik::kMaxExcludes; ++i) {
    exclude += (i ? "," : "") + std::string("2001:db8::") + std::to_string(i + 1);
  }
  std::string error;
  EXPECT_FALSE(parseOpenRequest({"mtu=1400", "ipv6=on", exclude}, error));
  EXPECT_NE(error.find("too many"), std::string::npos) << error;
}

TEST(TunOpenAnswer, CarriesTheIpv6FieldsOnlyWithIpv6) {
  orvik::OpenResult r;
  r.name = "orvik0";
  r.egress4 = "eth0";
  r.egress6 = "-";
  r.socket = "orvik-tun-00ff";
  r.ipv6 = true;
  EXPECT_EQ(orvik::formatOpenAnswer(r),
            "OK name=orvik0 addr4=172.19.0.1/30 peer4=172.19.0.2 addr6=fdfe:dcba:9876::1/126 "
            "peer6=fdfe:dcba:9876::2 dns4=172.19.0.2 dns6=fdfe:dcba:9876::2 egress4=eth0 "
            "egress6=- socket=orvik-tun-00ff");
  // The flag alone drops addr6, peer6, dns6 and egress6: r.egress6 still holds its dash but is no
  // longer written.
  r.ipv6 = false;
  r.egress4 = "wl an";  // a device name is the system's text, encoded like any field
  EXPECT_EQ(orvik::formatOpenAnswer(r),
            "OK name=orvik0 addr4=172.19.0.1/30 peer4=172.19.0.2 dns4=172.19.0.2 "
            "egress4=wl%20an socket=orvik-tun-00ff");
}

}  // namespace
