#pragma once
// What a user needs when a port will not open: why, if the system says, and
// which serial ports this machine has. The serial backends append these lines
// to their open-failure message. Looking the ports up is platform work, done
// by port_list_posix.cpp or port_list_win32.cpp, chosen at build time.
#include <string>
#include <vector>

#include "common/failure.hpp"

namespace vorla {

// A port as it is named on the command line, the device it leads to when the
// name is a link, and what identifies it (driver or device description).
struct PortEntry {
    std::string name;
    std::string target;
    std::string description;

    bool operator==(const PortEntry&) const = default;
};

// The serial ports of this machine, in the order a user counts them.
std::vector<PortEntry> list_serial_ports();

// The reason a platform error code (errno, or GetLastError on Windows) gives
// for a failed open.
OpenFailure open_failure_reason(long system_error);

// The reason's line; empty for an unknown one.
std::string describe_reason(OpenFailure reason);
// The ports one a line under a heading, or a line saying there are none.
std::string describe_ports(const std::vector<PortEntry>& ports);
// Both, for this machine's ports: the lines after "Can't Open COM Port".
std::string open_failure_notes(OpenFailure reason);

// The Windows device path a port text names: "\\.\COM7" for "7", "COM7",
// "com7" and "\\.\COM7" alike; a text that starts with "\\.\" otherwise is
// a device path already (a virtual port's own name), kept as it is.
std::string windows_device_path(const std::string& port_text);
// The name a Windows user knows that port by: the device path without its
// "\\.\" ("COM7").
std::string windows_port_name(const std::string& port_text);

// Orders the entries by name as a person counts: "COM2" before "COM10",
// "ttyS9" before "ttyS10".
void sort_by_name(std::vector<PortEntry>& entries);

}  // namespace vorla
