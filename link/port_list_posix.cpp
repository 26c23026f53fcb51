// Serial ports on POSIX systems, found in the device tree alone: no port is
// opened to look at it, since opening one raises its modem lines and resets
// many boards.
#include "link/port_list_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vorla {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LINUX_TTY_FAMILIES[] = {"ttyUSB", "ttyACM", "ttyS"};
constexpr std::string_view MACOS_CALL_OUT_PREFIX = "cu.";
// Newer kernels put generic serial-core devices (the port, then its
// controller) between a tty and the hardware; their driver names say nothing
// about the hardware.
constexpr std::string_view SERIAL_CORE_BUS = "serial-base";
constexpr int SERIAL_CORE_LAYERS = 2;
// A serial-core port whose UART type is 0 has no UART behind it: the 8250
// driver makes ttyS0..ttyS31 whether or not the ports exist.
constexpr std::string_view NO_UART_TYPE = "0";

// The path as the system sees it: "/dev/ttyUSB0" for <root>/dev/ttyUSB0.
std::string system_path(const fs::path& root, const fs::path& path) {
    return "/" + path.lexically_relative(root).generic_string();
}

bool is_linux_serial_tty(std::string_view name) {
    return std::any_of(std::begin(LINUX_TTY_FAMILIES), std::end(LINUX_TTY_FAMILIES), [name](std::string_view family) {
        return name.size() > family.size() && name.starts_with(family) &&
               std::all_of(name.begin() + family.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

// The name of the driver behind a tty, empty when there is none.
std::string tty_driver(const fs::path& tty_entry) {
    std::error_code error;
    fs::path device = fs::canonical(tty_entry / "device", error);
    if (error) return {};
    std::string name;
    for (int layer = 0; layer <= SERIAL_CORE_LAYERS; ++layer, device = device.parent_path()) {
        const fs::path driver = fs::read_symlink(device / "driver", error);
        if (error) break;
        name = driver.filename().string();
        if (driver.parent_path().parent_path().filename() != SERIAL_CORE_BUS) break;
    }
    return name;
}

bool has_no_uart(const fs::path& tty_entry) {
    std::ifstream type_file(tty_entry / "type");
    std::string type;
    return type_file >> type && type == NO_UART_TYPE;
}

std::vector<PortEntry> by_id_links(const fs::path& root) {
    const fs::path by_id = root / "dev/serial/by-id";
    std::vector<PortEntry> entries;
    std::error_code error;
    for (const fs::directory_entry& link : fs::directory_iterator(by_id, error)) {
        const fs::path target = fs::read_symlink(link.path(), error);
        if (error) continue;
        // udev makes the links relative: "../../ttyUSB0".
        const std::string shown_target =
            target.is_absolute() ? target.string() : system_path(root, (by_id / target).lexically_normal());
        entries.push_back({system_path(root, link.path()), shown_target, ""});
    }
    sort_by_name(entries);
    return entries;
}

std::vector<PortEntry> tty_devices(const fs::path& root) {
    std::vector<PortEntry> entries;
    std::error_code error;
    for (const fs::directory_entry& tty : fs::directory_iterator(root / "sys/class/tty", error)) {
        const std::string name = tty.path().filename().string();
        if (!is_linux_serial_tty(name)) continue;
        const fs::path node = root / "dev" / name;
        std::error_code missing;
        if (!fs::exists(node, missing)) continue;
        const std::string driver = tty_driver(tty.path());
        if (driver.empty() || has_no_uart(tty.path())) continue;
        entries.push_back({system_path(root, node), "", driver});
    }
    sort_by_name(entries);
    return entries;
}

}  // namespace

std::vector<PortEntry> list_linux_serial_ports(const fs::path& root) {
    std::vector<PortEntry> entries = by_id_links(root);
    const std::vector<PortEntry> devices = tty_devices(root);
    entries.insert(entries.end(), devices.begin(), devices.end());
    return entries;
}

std::vector<PortEntry> list_macos_serial_ports(const fs::path& root) {
    std::vector<PortEntry> entries;
    std::error_code error;
    for (const fs::directory_entry& device : fs::directory_iterator(root / "dev", error)) {
        if (device.path().filename().string().starts_with(MACOS_CALL_OUT_PREFIX))
            entries.push_back({system_path(root, device.path()), "", ""});
    }
    sort_by_name(entries);
    return entries;
}

std::vector<PortEntry> list_serial_ports() {
#if defined(__APPLE__)
    return list_macos_serial_ports("/");
#else
    return list_linux_serial_ports("/");
#endif
}

OpenFailure open_failure_reason(long system_error) {
    switch (system_error) {
        case ENOENT:
        case ENAMETOOLONG:  // no device has such a name
        case ENOTDIR:
        case ENODEV:
        case ENXIO:
        case EIO:  // a ttyS node whose UART is not there
            return OpenFailure::not_found;
        case EBUSY:  // opened for exclusive use
            return OpenFailure::held;
        case EISDIR:
        case ENOTTY:
            return OpenFailure::not_serial;
        case EACCES:
        case EPERM:
            return OpenFailure::no_permission;
        default:
            return OpenFailure::unknown;
    }
}

}  // namespace vorla
