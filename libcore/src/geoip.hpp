// Reader of the legacy binary country databases shipped by Debian's geoip-database package
// (/usr/share/GeoIP/GeoIP.dat and GeoIPv6.dat). The file is mapped, not read, so only the pages
// a lookup touches count against the process.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::core {

class GeoIpDatabase {
 public:
  GeoIpDatabase() = default;
  ~GeoIpDatabase();
  GeoIpDatabase(const GeoIpDatabase&) = delete;
  GeoIpDatabase& operator=(const GeoIpDatabase&) = delete;

  // Maps a country edition file (IPv4 type 1 or IPv6 type 12); false when it is missing or of
  // another kind.
  bool open(const std::string& path);
  // Also usable on memory the caller keeps alive (tests, fuzzing).
  bool attach(const uint8_t* data, size_t size);
  bool isOpen() const { return data_ != nullptr; }
  bool isV6() const { return v6_; }

  // Country index of the address (0 when unknown); IPv4 addresses in an IPv6 database are looked
  // up in their mapped form.
  int countryIndex(const asio::ip::address& address) const;
  // Two-letter code of a country index ("--" when unknown).
  static std::string countryCode(int index);

  static constexpr int kChina = 48;

 private:
  int lookup(const uint8_t* key, unsigned bits) const;
  void release();

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  bool v6_ = false;
};

}  // namespace velmora::core
