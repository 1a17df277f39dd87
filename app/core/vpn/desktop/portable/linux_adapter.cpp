/*
 * Judges from the first 64 bytes of the helper file whether it is a program for this machine. The
 * inspection reads the bytes and the header check decides on them; nothing is executed.
 */
#include "core/vpn/desktop/portable/linux_adapter.h"

#include <fstream>
#include <system_error>
#include <vector>

namespace velmora::desktop {

bool isElfExecutableFor(std::span<const std::uint8_t> bytes, std::uint16_t machine) {
  if (bytes.size() < 64) return false;  // the whole 64-bit header
  if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
  if (bytes[4] != 2 || bytes[5] != 1) return false;  // 64-bit, little-endian
  // The fields are stored low byte first: the bytes 0x3E, 0x00 at offset 18 give machine 62.
  const auto type = static_cast<std::uint16_t>(bytes[16] | (bytes[17] << 8));
  const auto arch = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  return (type == 2 || type == 3) && arch == machine;
}

DesktopTunHelperInspection inspectLinuxHelper(const std::filesystem::path& file) {
  using S = DesktopTunHelperInspectionStatus;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {S::missing, "TUN 提权组件缺失"};
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(64);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than 64 bytes fails here, as does one that cannot be opened, so the header
  // check gets a full buffer.
  if (!in) return {S::incompatible, "无法验证 TUN 提权组件: unreadable"};
  if (!isElfExecutableFor(bytes, kNativeElfMachine)) {
    return {S::incompatible, "Linux TUN 提权组件不是本机可执行文件"};
  }
  return {S::ready, std::nullopt};
}

}  // namespace velmora::desktop
