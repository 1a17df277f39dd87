/*
 * Tests the checks that decide from a helper's header bytes whether it is a usable Windows or
 * macOS executable. Windows cases start from a fixture and damage one field at a time; macOS cases
 * are assembled by universal() and thin(), which write just the header fields the inspection
 * needs. File length is passed separately, so a few header bytes can describe a large file. The
 * file-based tests then cover opening, missing files and the mapping to the common result.
 */
#include "core/vpn/desktop/portable/helper_inspection.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace velmora::desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixtureBytes(const char* name) {
  const auto text = test::readFixture(name);
  return Bytes(text.begin(), text.end());
}

TEST(IsWindowsX64Pe, Table) {
  const Bytes x64 = fixtureBytes("pe_x64.bin");
  const Bytes i386 = fixtureBytes("pe_i386.bin");
  // Bytes 60 to 63 hold the PE header's offset, lowest byte first. The fixture has 0x40 there, and
  // this makes it 0x80.
  Bytes farHeader = x64;
  farHeader[60] = 0x80;  // header offset beyond the bytes read
  Bytes hugeOffset = x64;
  hugeOffset[63] = 0xFF;  // 0xFF000040: must not wrap around
  Bytes notPe = x64;
  // Second byte of the "PE" signature, which starts at 0x40.
  notPe[0x41] = 'X';
  Bytes noMz = x64;
  noMz[0] = 'Z';
  // The shortest accepted input is 0x46 bytes: 0x40 up to the PE header, 4 for the signature and 2
  // for the machine type. One byte less is refused.
  const struct {
    const char* name;
    Bytes bytes;
    bool expected;
  } cases[] = {
      {"x64", x64, true},
      {"32-bit", i386, false},
      {"shorter than 64 bytes", Bytes(x64.begin(), x64.begin() + 63), false},
      {"header just fits", Bytes(x64.begin(), x64.begin() + 0x46), true},
      {"header cut short", Bytes(x64.begin(), x64.begin() + 0x45), false},
      {"offset beyond the bytes", farHeader, false},
      {"offset near 4 GiB", hugeOffset, false},
      {"no PE signature", notPe, false},
      {"no MZ", noMz, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isWindowsX64Pe(c.bytes), c.expected);
  }
}

TEST(InspectWindowsHelperFile, Table) {
  using S = DesktopTunHelperInspectionStatus;
  EXPECT_EQ(inspectWindowsHelperFile(test::fixturePath("pe_x64.bin")),
            (DesktopTunHelperInspection{S::ready, std::nullopt}));
  EXPECT_EQ(
      inspectWindowsHelperFile(test::fixturePath("pe_i386.bin")),
      (DesktopTunHelperInspection{S::incompatible, "Windows TUN 提权组件不是 x64 PE 可执行文件"}));
  // A file that isn't there counts as incompatible here, whereas the macOS inspection has a
  // separate missing status.
  EXPECT_EQ(inspectWindowsHelperFile(test::fixturePath("no-such-helper")).status, S::incompatible);
}

// Universal header with 32-bit table entries, big-endian as on disk.
Bytes universal(const std::vector<std::array<std::uint32_t, 3>>& slices, bool wide = false) {
  Bytes b;
  const auto put32 = [&](std::uint32_t v) {
    // Shifts by 24, 16, 8 and 0, so the highest byte is written first.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put32(wide ? 0xCAFEBABF : 0xCAFEBABE);
  put32(static_cast<std::uint32_t>(slices.size()));
  for (const auto& [cpu, offset, size] : slices) {
    put32(cpu);
    put32(3);
    // In the 64-bit table offset and size are twice as wide, so a zero upper half precedes each.
    // With the reserved field at the end an entry takes 32 bytes instead of 20.
    if (wide) put32(0);
    put32(offset);
    if (wide) put32(0);
    put32(size);
    put32(14);
    if (wide) put32(0);
  }
  return b;
}

// A thin 64-bit header as stored on little-endian machines (magic bytes CF FA ED FE).
Bytes thin(std::uint32_t cpu, std::uint32_t commandBytes) {
  Bytes b(32, 0);
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 0xFEEDFACF);
  put(4, cpu);
  // Offset 20 holds the total size of the load commands that follow the 32-byte header.
  put(20, commandBytes);
  return b;
}

TEST(InspectMacosMachO, Table) {
  // The 0x01000000 bit marks the 64-bit variant of a CPU type, so plain 7 in the table below is
  // another type and is reported as "cpu-7".
  constexpr std::uint32_t kX86 = 0x01000007, kArm = 0x0100000C;
  using S = MacosHelperStatus;
  // Ready needs both architectures, in either order, and the names come back in table order.
  // Overlap: the first slice ends at 4096 + 8192 = 12288, after the second starts at 8192. Beyond
  // the file: 16384 + 8192 = 24576 exceeds 20000. Too small: 31 bytes can't hold a 32-byte header.
  // Thin: 32 + 5000 exceeds 4096.
  const struct {
    const char* name;
    Bytes bytes;
    std::uint64_t length;
    S status;
    std::vector<std::string> archs;
  } cases[] = {
      {"both slices",
       universal({{kX86, 4096, 8192}, {kArm, 16384, 8192}}),
       32768,
       S::ready,
       {"x86_64", "arm64"}},
      {"both slices, 64-bit table",
       universal({{kArm, 4096, 64}, {kX86, 8192, 64}}, true),
       9000,
       S::ready,
       {"arm64", "x86_64"}},
      {"arm64 only", universal({{kArm, 4096, 8192}}), 16384, S::incompatible, {"arm64"}},
      {"unknown cpu named",
       universal({{kArm, 4096, 64}, {7, 8192, 64}}),
       9000,
       S::incompatible,
       {"arm64", "cpu-7"}},
      {"overlapping slices",
       universal({{kX86, 4096, 8192}, {kArm, 8192, 8192}}),
       32768,
       S::invalidFormat,
       {}},
      {"slice beyond the file",
       universal({{kX86, 4096, 8192}, {kArm, 16384, 8192}}),
       20000,
       S::invalidFormat,
       {}},
      {"slice too small",
       universal({{kX86, 4096, 31}, {kArm, 8192, 64}}),
       9000,
       S::invalidFormat,
       {}},
      {"no slices", universal({}), 4096, S::invalidFormat, {}},
      {"thin x86_64", thin(kX86, 1000), 4096, S::incompatible, {"x86_64"}},
      {"thin, commands beyond the file", thin(kX86, 5000), 4096, S::invalidFormat, {}},
      {"not Mach-O", fixtureBytes("pe_x64.bin"), 88, S::invalidFormat, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = inspectMacosMachO(c.bytes, c.length);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.architectures, c.archs);
  }
}

TEST(InspectMacosMachO, SliceTableMustFitInTheBytesRead) {
  auto bytes = universal({{0x0100000C, 4096, 64}, {0x01000007, 8192, 64}});
  // Two entries need 8 + 2 * 20 = 48 bytes; one is taken away.
  bytes.resize(bytes.size() - 1);
  EXPECT_EQ(inspectMacosMachO(bytes, 9000).status, MacosHelperStatus::invalidFormat);
  auto many = universal({{0x0100000C, 4096, 64}});
  // Lowest byte of the big-endian slice count in bytes 4 to 7.
  many[7] = 65;  // more than 64 slices
  EXPECT_EQ(inspectMacosMachO(many, 9000).status, MacosHelperStatus::invalidFormat);
}

TEST(InspectMacosHelperFile, MissingFileKeepsTheErrorNumber) {
  const auto r = inspectMacosHelperFile(test::fixturePath("no-such-helper"));
  EXPECT_EQ(r.status, MacosHelperStatus::missing);
  // ENOENT, the system's number for a file that doesn't exist.
  EXPECT_EQ(r.osError, 2);
  EXPECT_EQ(macosInspectionToHelperInspection(r),
            (DesktopTunHelperInspection{DesktopTunHelperInspectionStatus::missing,
                                        "desktopTun.helperMissing"}));
  // A file that opens but holds another format is told apart from a missing one.
  EXPECT_EQ(inspectMacosHelperFile(test::fixturePath("pe_i386.bin")).status,
            MacosHelperStatus::invalidFormat);
}

}  // namespace
}  // namespace velmora::desktop
