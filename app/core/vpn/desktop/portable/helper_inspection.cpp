/*
 * Judges from the leading bytes of a helper executable whether it suits the platform, without
 * running it. The file functions read a limited probe and hand it to the pure byte parsers,
 * isWindowsX64Pe and inspectMacosMachO; Windows needs an x64 PE file, macOS a universal file with
 * both arm64 and x86_64. The macOS result is then mapped to the common inspection record, whose
 * messages there are keys. Nothing is shared between calls.
 */
#include "core/vpn/desktop/portable/helper_inspection.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::desktop {
namespace {

// The caller must have checked that four bytes exist at this offset. The casts keep the top byte
// from being shifted into the sign bit of an int.
std::uint32_t readLe32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint32_t readBe32(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}

// Reads 32/64-bit fields in the byte order that the magic revealed.
struct Reader {
  std::span<const std::uint8_t> bytes;
  bool bigEndian;
  std::uint32_t u32(std::size_t at) const {
    return bigEndian ? readBe32(bytes, at) : readLe32(bytes, at);
  }
  // The word at the lower address is the high half only in big-endian data.
  std::uint64_t u64(std::size_t at) const {
    const std::uint64_t a = u32(at);
    const std::uint64_t b = u32(at + 4);
    return bigEndian ? (a << 32) | b : (b << 32) | a;
  }
};

// Other CPU types keep their number in hex, so type 7 becomes "cpu-7".
std::string cpuName(std::uint32_t cpu) {
  if (cpu == 0x01000007) return "x86_64";
  if (cpu == 0x0100000C) return "arm64";
  char buf[24];
  std::snprintf(buf, sizeof buf, "cpu-%x", cpu);
  return buf;
}

// Both architectures must be present; further ones do no harm. A file with a single architecture
// therefore ends as incompatible.
MacosHelperInspection withArchitectures(std::vector<std::string> archs) {
  const bool arm = std::find(archs.begin(), archs.end(), "arm64") != archs.end();
  const bool x86 = std::find(archs.begin(), archs.end(), "x86_64") != archs.end();
  return {arm && x86 ? MacosHelperStatus::ready : MacosHelperStatus::incompatible, std::move(archs),
          std::nullopt};
}

MacosHelperInspection invalidFormat() { return {MacosHelperStatus::invalidFormat, {}, {}}; }

}  // namespace

bool isWindowsX64Pe(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  // The DOS header stores the offset of the PE header at byte 60. Held in 64 bits, the sum below
  // cannot wrap round.
  const std::uint64_t e = readLe32(bytes, 60);
  // Room for the 4-byte signature and the 2-byte machine field: an offset of 128 needs 134 bytes.
  if (bytes.size() < e + 6) return false;
  // The bytes "PE" and two zeros, read as little-endian.
  if (readLe32(bytes, static_cast<std::size_t>(e)) != 0x4550) return false;
  const auto at = static_cast<std::size_t>(e) + 4;
  const auto machine = static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  return machine == 0x8664;
}

DesktopTunHelperInspection inspectWindowsHelperFile(const std::filesystem::path& file) {
  using S = DesktopTunHelperInspectionStatus;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {S::incompatible, "无法验证 TUN 提权组件: cannot open the file"};
  std::vector<std::uint8_t> bytes(kWindowsPeProbeBytes);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the probe sets the end and fail flags but not bad, so it goes on with the
  // bytes it has.
  if (in.bad()) return {S::incompatible, "无法验证 TUN 提权组件: cannot read the file"};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (isWindowsX64Pe(bytes)) return {S::ready, std::nullopt};
  return {S::incompatible, "Windows TUN 提权组件不是 x64 PE 可执行文件"};
}

// The bytes may be only the start of the file. The slice table must lie within them, while slices
// and load commands are measured against fileLength.
MacosHelperInspection inspectMacosMachO(std::span<const std::uint8_t> bytes,
                                        std::uint64_t fileLength) {
  if (bytes.size() < 8) return invalidFormat();
  const std::uint32_t magicBe = readBe32(bytes, 0);
  const std::uint32_t magicLe = readLe32(bytes, 0);

  // Universal file: header of magic and slice count, then a table of slices.
  for (const bool big : {true, false}) {
    const std::uint32_t magic = big ? magicBe : magicLe;
    // Trying the magic in both byte orders also tells how to read the remaining fields.
    if (magic != 0xCAFEBABE && magic != 0xCAFEBABF) continue;
    const Reader r{bytes, big};
    const bool wide = magic == 0xCAFEBABF;
    const std::uint32_t count = r.u32(4);
    if (count < 1 || count > 64) return invalidFormat();
    // The wide form has 64-bit offsets and sizes, hence larger entries.
    const std::size_t entry = wide ? 32 : 20;
    // Two narrow slices need 8 + 40 = 48 bytes.
    if (8 + entry * count > bytes.size()) return invalidFormat();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    std::vector<std::string> archs;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t at = 8 + entry * i;
      const std::uint32_t cpu = r.u32(at);
      const std::uint64_t offset = wide ? r.u64(at + 8) : r.u32(at + 8);
      const std::uint64_t size = wide ? r.u64(at + 16) : r.u32(at + 12);
      // Subtracting after the offset check avoids an overflowing sum: in a file of 100 bytes,
      // offset 80 leaves 20, so a size of 40 is refused.
      if (size < 32 || offset > fileLength || size > fileLength - offset) return invalidFormat();
      for (const auto& [o, s] : taken) {
        // Slices may touch but not overlap: 100 to 200 and 200 to 300 pass, 100 to 200 and 150 to
        // 250 do not.
        if (offset < o + s && o < offset + size) return invalidFormat();
      }
      taken.emplace_back(offset, size);
      archs.push_back(cpuName(cpu));
    }
    return withArchitectures(std::move(archs));
  }

  // A single-architecture file.
  for (const bool big : {true, false}) {
    const std::uint32_t magic = big ? magicBe : magicLe;
    if (magic != 0xFEEDFACE && magic != 0xFEEDFACF) continue;
    const std::size_t header = magic == 0xFEEDFACF ? 32 : 28;
    if (bytes.size() < header || fileLength < header) return invalidFormat();
    const Reader r{bytes, big};
    const std::uint64_t commands = r.u32(20);
    // The load commands follow the header directly and must end within the file.
    if (header + commands > fileLength) return invalidFormat();
    return withArchitectures({cpuName(r.u32(4))});
  }
  return invalidFormat();
}

MacosHelperInspection inspectMacosHelperFile(const std::filesystem::path& file) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(file, ec);
  if (ec) {
    const int err = ec.value();
    // Error 2 is ENOENT on POSIX systems; other errors mean the file could not be examined. The
    // number is kept for the caller.
    return {err == 2 ? MacosHelperStatus::missing : MacosHelperStatus::unreadable, {}, err};
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return {MacosHelperStatus::unreadable, {}, std::nullopt};
  std::vector<std::uint8_t> bytes(kMacosMachOProbeBytes);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return {MacosHelperStatus::unreadable, {}, std::nullopt};
  // Cut to what was read, so that the zero filling of the buffer is not parsed as file content.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return inspectMacosMachO(bytes, length);
}

DesktopTunHelperInspection macosInspectionToHelperInspection(const MacosHelperInspection& m) {
  using S = DesktopTunHelperInspectionStatus;
  switch (m.status) {
    case MacosHelperStatus::ready:
      return {S::ready, std::nullopt};
    case MacosHelperStatus::missing:
      return {S::missing, "desktopTun.helperMissing"};
    case MacosHelperStatus::unreadable:
      return {S::incompatible, "desktopTun.helperUnreadable"};
    case MacosHelperStatus::invalidFormat:
      return {S::incompatible, "desktopTun.helperInvalidFormat"};
    // Leaves the switch for the architecture message at the end.
    case MacosHelperStatus::incompatible:
      break;
  }
  return {S::incompatible, "desktopTun.helperArchitectureMismatch"};
}

}  // namespace velmora::desktop
