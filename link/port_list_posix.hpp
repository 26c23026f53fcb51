#pragma once
// The POSIX port lookups, each over a file-system root so that a scratch tree
// can stand in for a machine's /dev and /sys.
#include <filesystem>
#include <vector>

#include "link/port_list.hpp"

namespace vorla {

// Linux: the /dev/serial/by-id links with their targets, then the ttyUSB*,
// ttyACM* and ttyS* devices that have a driver behind them.
std::vector<PortEntry> list_linux_serial_ports(const std::filesystem::path& root);
// macOS: the /dev/cu.* call-out devices.
std::vector<PortEntry> list_macos_serial_ports(const std::filesystem::path& root);

}  // namespace vorla
