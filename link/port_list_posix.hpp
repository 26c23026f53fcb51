#pragma once
// The POSIX port lookups, each over a file-system root so that a scratch tree
// can stand in for a machine's /dev and /sys, and for any system's naming.
#include <filesystem>
#include <string>
#include <vector>

#include "link/port_list.hpp"

namespace vorla {

// How a system names its serial ports.
enum class PortNaming {
    linux_ttys,      // /dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS*
    macos_call_out,  // /dev/cu.*
    bsd_call_out,    // FreeBSD, DragonFly: /dev/cuaU*, /dev/cuau*
};

#if defined(__APPLE__)
inline constexpr PortNaming THIS_SYSTEM_NAMING = PortNaming::macos_call_out;
#elif defined(__FreeBSD__) || defined(__DragonFly__)
inline constexpr PortNaming THIS_SYSTEM_NAMING = PortNaming::bsd_call_out;
#else
inline constexpr PortNaming THIS_SYSTEM_NAMING = PortNaming::linux_ttys;
#endif

// Linux: the /dev/serial/by-id links with their targets, then the ttyUSB*,
// ttyACM* and ttyS* devices that have a driver behind them.
std::vector<PortEntry> list_linux_serial_ports(const std::filesystem::path& root);
// macOS: the /dev/cu.* call-out devices, USB serial adapters first, Bluetooth
// and debug ports last.
std::vector<PortEntry> list_macos_serial_ports(const std::filesystem::path& root);
// The BSDs: the USB serial adapters /dev/cuaU*, then the UARTs /dev/cuau*.
std::vector<PortEntry> list_bsd_serial_ports(const std::filesystem::path& root);
std::vector<PortEntry> list_serial_ports(PortNaming naming, const std::filesystem::path& root);

// The device a port text leads to; an empty path when none, and why.
struct PortDevice {
    std::string path;
    OpenFailure failure = OpenFailure::unknown;

    bool operator==(const PortDevice&) const = default;
};

// A text with a '/' is the device's path. A number n is COMn: /dev/ttyS<n-1>
// on Linux, /dev/cuau<n-1> on the BSDs; macOS numbers no ports, so there a
// number stands for the one USB serial adapter when exactly one is plugged in.
PortDevice device_for_port_text(PortNaming naming, const std::filesystem::path& root, const std::string& port_text);

}  // namespace vorla
