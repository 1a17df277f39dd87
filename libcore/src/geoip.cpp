/*
 * Finds the country of an IP address by walking a binary tree held in memory, either a file mapped
 * by open() or a buffer given to attach(). open() passes its mapping through attach(), which reads
 * the edition near the end and so decides between 32-bit and 128-bit keys. countryIndex() turns
 * the address into key bytes in network order, and lookup() follows one record per bit until a
 * record holds a country. Index 0 stands for unknown throughout.
 */
#include "geoip.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace velmora::core {
namespace {

// A record at or above this value is a leaf: 16777008 means country 48. Smaller values are node
// numbers.
constexpr uint32_t kCountryBegin = 16776960;
constexpr size_t kRecordLength = 3;
constexpr uint8_t kCountryEdition = 1;
constexpr uint8_t kCountryEditionV6 = 12;

// The legacy country index order; only the first part is spelled out, the rest reads as "--".
constexpr std::array<const char*, 64> kCodes = {
    "--", "AP", "EU", "AD", "AE", "AF", "AG", "AI", "AL", "AM", "CW", "AO", "AQ", "AR", "AS", "AT",
    "AU", "AW", "AZ", "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BM", "BN", "BO", "BR",
    "BS", "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM",
    "CN", "CO", "CR", "CU", "CV", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE"};

}  // namespace

GeoIpDatabase::~GeoIpDatabase() { release(); }

void GeoIpDatabase::release() {
  // Only a mapping made by open() is unmapped; an attached buffer stays with its owner.
  if (mapped_ && data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

bool GeoIpDatabase::open(const std::string& path) {
  release();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 16) {
    ::close(fd);
    return false;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  if (!attach(static_cast<const uint8_t*>(p), static_cast<size_t>(st.st_size))) {
    munmap(p, static_cast<size_t>(st.st_size));
    return false;
  }
  // Set only after attach(): set earlier, the flag would be cleared by the release() in there and
  // the mapping would never be unmapped.
  mapped_ = true;
  return true;
}

bool GeoIpDatabase::attach(const uint8_t* data, size_t size) {
  if (mapped_) release();
  data_ = nullptr;
  // The structure marker (three 0xFF bytes, then the edition) sits within the last 23 bytes.
  for (size_t i = 0; i < 20 && size >= 4 + i; ++i) {
    size_t off = size - 3 - i;
    if (data[off] == 0xFF && data[off + 1] == 0xFF && data[off + 2] == 0xFF) {
      // A marker flush with the end leaves no edition byte: with size 100, offset 97 would put it
      // at 100.
      if (off + 3 >= size) return false;
      uint8_t edition = data[off + 3];
      // Editions may be stored with 105 added: 106 reads as 1, 117 as 12.
      if (edition >= 106) edition = static_cast<uint8_t>(edition - 105);
      if (edition != kCountryEdition && edition != kCountryEditionV6) return false;
      v6_ = edition == kCountryEditionV6;
      data_ = data;
      size_ = size;
      return true;
    }
  }
  return false;
}

int GeoIpDatabase::lookup(const uint8_t* key, unsigned bits) const {
  uint32_t offset = 0;
  for (int depth = static_cast<int>(bits) - 1; depth >= 0; --depth) {
    // A node is two 3-byte records, so node 2 starts at byte 12 and its one-branch at byte 15.
    size_t at = static_cast<size_t>(offset) * 2 * kRecordLength;
    if (at + 2 * kRecordLength > size_) return 0;
    unsigned bitIndex = bits - 1 - static_cast<unsigned>(depth);
    bool one = (key[bitIndex / 8] >> (7 - bitIndex % 8)) & 1;
    const uint8_t* r = data_ + at + (one ? kRecordLength : 0);
    uint32_t next = r[0] | (static_cast<uint32_t>(r[1]) << 8) | (static_cast<uint32_t>(r[2]) << 16);
    if (next >= kCountryBegin) return static_cast<int>(next - kCountryBegin);
    if (next <= offset) return 0;  // a well-formed tree only points forward
    offset = next;
  }
  return 0;
}

int GeoIpDatabase::countryIndex(const asio::ip::address& address) const {
  if (data_ == nullptr) return 0;
  if (!v6_) {
    if (!address.is_v4()) return 0;
    auto b = address.to_v4().to_bytes();
    return lookup(b.data(), 32);
  }
  auto v6 = address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4())
                            : address.to_v6();
  auto b = v6.to_bytes();
  return lookup(b.data(), 128);
}

std::string GeoIpDatabase::countryCode(int index) {
  if (index < 0 || static_cast<size_t>(index) >= kCodes.size()) return "--";
  return kCodes[static_cast<size_t>(index)];
}

}  // namespace velmora::core
