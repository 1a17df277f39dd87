/*
 * Drives the core through its C interface for the tests: setUpCoreHost has to run first so that
 * the post table is registered, then startCoreOn pushes the options, writes a profile and starts
 * it.
 */
#include "core_start.hpp"

#include <gtest/gtest.h>

#include <velmora/libcore.h>

#include "peer_env.hpp"

namespace velmora::test {

void setUpCoreHost(const std::string& dir) {
  static VelmoraHostApi api{VELMORA_HOST_API_VERSION, nullptr, &PostCollector::post};
  setupOnce(&api);
  ASSERT_STREQ(setup(dir.c_str(), dir.c_str(), "/tmp", kStatusPort, 0), "");
}

uint16_t startCoreOn(const std::string& dir, uint16_t targetPort, const nlohmann::json& outbounds,
                     const nlohmann::json& extra) {
  uint16_t port = freePort();
  nlohmann::json options = {
      {"region", "other"},
      {"mixed-port", port},
      {"connection-test-url", "http://127.0.0.1:" + std::to_string(targetPort) + "/generate_204"},
      {"url-test-interval", 600},
      {"bypass-lan", false},
      {"allow-connection-from-lan", false},
      {"enable-clash-api", true},
      {"clash-api-port", freePort()},
      {"enable-tun", false},
      {"enable-tun-service", false},  // the tunnel has tests of its own
      {"rules", nlohmann::json::array()}};
  // Top-level keys in extra replace the defaults above. It must leave mixed-port alone, because
  // the port returned below is the one drawn at the top.
  options.update(extra);
  EXPECT_STREQ(changeConfigOptions(options.dump().c_str()), "");
  std::string profile = dir + "/profile.json";
  writeFile(profile, nlohmann::json{{"outbounds", outbounds}}.dump());
  EXPECT_STREQ(start(profile.c_str(), 0), "");
  return port;
}

}  // namespace velmora::test
