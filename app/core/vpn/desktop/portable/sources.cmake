# The sources of velmora_desktop_portable, shared by the product's build and the Windows test
# program (tests/win32), so both build the same files for a platform.
set(VELMORA_DESKTOP_PORTABLE_SOURCES
  auth_token.cpp
  channel_value.cpp
  helper_inspection.cpp
  helper_launch.cpp
  launcher_channel.cpp
  method_channel.cpp
  leak_probe.cpp
  linux_adapter.cpp
  linux_port_owner.cpp
  macos_adapter.cpp
  process_budget.cpp
  route_guard.cpp
  text_util.cpp
  windows_command_line.cpp
  windows_port_owner.cpp)
# Chosen at build time: the process runner and the system calls of the platform built for.
set(VELMORA_DESKTOP_PORTABLE_POSIX_SOURCES
  leak_probe_posix.cpp
  linux_adapter_posix.cpp
  process_runner_posix.cpp)
set(VELMORA_DESKTOP_PORTABLE_WIN32_SOURCES
  process_runner_win32.cpp
  windows_adapter_win32.cpp)
# bcrypt: the token's random bytes; ws2_32: the port probe; advapi32: the token file's DACL.
set(VELMORA_DESKTOP_PORTABLE_WIN32_LIBRARIES bcrypt ws2_32 advapi32)
