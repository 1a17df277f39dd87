// Starting the core through its C interface the way the interop tests share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora::test {

// The core as its host drives it. setUpCoreHost hands it the post table and sets it up with dir
// as its working folders (once per process); startCoreOn sets the options every test shares,
// then extra, writes a profile with these outbounds into dir and starts it. Returns the mixed
// port; failures are test failures.
constexpr int64_t kStatusPort = 1;
void setUpCoreHost(const std::string& dir);
uint16_t startCoreOn(const std::string& dir, uint16_t targetPort, const nlohmann::json& outbounds,
                     const nlohmann::json& extra = nlohmann::json::object());

}  // namespace velmora::test
