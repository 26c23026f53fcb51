// Serial ports on POSIX systems, found in the device tree alone: no port is
// opened to look at it, since opening one raises its modem lines and resets
// many boards.
#include "link/port_list_posix.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "link/serial_backend.hpp"

namespace vorla {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LINUX_TTY_FAMILIES[] = {"ttyUSB", "ttyACM", "ttyS"};
constexpr std::string_view MACOS_CALL_OUT_PREFIX = "cu.";
constexpr char USB_ADAPTER[] = "USB serial adapter";
// The names macOS's drivers give USB serial adapters (FTDI, the modem class,
// CH34x, CP210x, Prolific), after "cu.".
constexpr std::string_view MACOS_USB_ADAPTER_NAMES[] = {"usbserial", "usbmodem", "wchusbserial", "SLAB_USBtoUART",
                                                        "PL2303"};
// Ports every Mac has that lead to no board: Bluetooth's and debug consoles.
constexpr std::string_view MACOS_BUILT_IN_MARKS[] = {"Bluetooth", "BLTH", "debug"};
// FreeBSD: USB adapters are cuaU<n> (cuaU<n>.<m> for a port of a multi-port
// one), UARTs cuau<n>; the .init and .lock nodes beside them are no ports.
constexpr std::string_view BSD_USB_PREFIX = "cuaU";
constexpr std::string_view BSD_UART_PREFIX = "cuau";
constexpr std::string_view LINUX_NUMBERED_PREFIX = "ttyS";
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

bool is_number(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_linux_serial_tty(std::string_view name) {
    return std::any_of(std::begin(LINUX_TTY_FAMILIES), std::end(LINUX_TTY_FAMILIES), [name](std::string_view family) {
        return name.starts_with(family) && is_number(name.substr(family.size()));
    });
}

// "cuaU0", "cuaU1.2" for the prefix "cuaU".
bool is_bsd_port(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view unit = name.substr(prefix.size());
    const std::size_t dot = unit.find('.');
    return is_number(unit.substr(0, dot)) && (dot == std::string_view::npos || is_number(unit.substr(dot + 1)));
}

bool contains_any(std::string_view name, const auto& parts) {
    return std::any_of(std::begin(parts), std::end(parts),
                       [name](std::string_view part) { return name.find(part) != std::string_view::npos; });
}

// The order the macOS list gives a call-out device's name: USB adapters
// first, the Mac's own ports last.
enum class MacPortGroup { usb_adapter, other, built_in };

MacPortGroup mac_port_group(std::string_view name) {
    const std::string_view driver_name = name.substr(MACOS_CALL_OUT_PREFIX.size());
    if (std::any_of(std::begin(MACOS_USB_ADAPTER_NAMES), std::end(MACOS_USB_ADAPTER_NAMES),
                    [driver_name](std::string_view usb) { return driver_name.starts_with(usb); }))
        return MacPortGroup::usb_adapter;
    return contains_any(driver_name, MACOS_BUILT_IN_MARKS) ? MacPortGroup::built_in : MacPortGroup::other;
}

// The /dev entries whose names `accepts`, in counting order, described as
// `description`.
template <typename Accepts>
std::vector<PortEntry> dev_entries(const fs::path& root, Accepts accepts, const std::string& description) {
    std::vector<PortEntry> entries;
    std::error_code error;
    for (const fs::directory_entry& device : fs::directory_iterator(root / "dev", error)) {
        if (accepts(device.path().filename().string()))
            entries.push_back({system_path(root, device.path()), "", description});
    }
    sort_by_name(entries);
    return entries;
}

void append(std::vector<PortEntry>& entries, const std::vector<PortEntry>& more) {
    entries.insert(entries.end(), more.begin(), more.end());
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

// The number n of a port text "n" (COMn); nothing for any other text.
std::optional<int> com_number(const std::string& port_text) {
    int number = 0;
    const char* end = port_text.data() + port_text.size();
    const auto [stop, error] = std::from_chars(port_text.data(), end, number);
    if (port_text.empty() || error != std::errc() || stop != end || number < 1) return std::nullopt;
    return number;
}

std::vector<PortEntry> mac_ports_in_group(const fs::path& root, MacPortGroup group) {
    const auto in_group = [group](const std::string& name) {
        return name.starts_with(MACOS_CALL_OUT_PREFIX) && mac_port_group(name) == group;
    };
    return dev_entries(root, in_group, group == MacPortGroup::usb_adapter ? USB_ADAPTER : "");
}

PortDevice the_only_usb_adapter(const fs::path& root) {
    const std::vector<PortEntry> adapters = mac_ports_in_group(root, MacPortGroup::usb_adapter);
    if (adapters.size() != 1) return {"", OpenFailure::no_single_adapter};
    return {adapters.front().name, OpenFailure::unknown};
}

}  // namespace

std::vector<PortEntry> list_linux_serial_ports(const fs::path& root) {
    std::vector<PortEntry> entries = by_id_links(root);
    append(entries, tty_devices(root));
    return entries;
}

std::vector<PortEntry> list_macos_serial_ports(const fs::path& root) {
    std::vector<PortEntry> entries;
    for (const MacPortGroup group : {MacPortGroup::usb_adapter, MacPortGroup::other, MacPortGroup::built_in})
        append(entries, mac_ports_in_group(root, group));
    return entries;
}

std::vector<PortEntry> list_bsd_serial_ports(const fs::path& root) {
    std::vector<PortEntry> entries = dev_entries(
        root, [](const std::string& name) { return is_bsd_port(name, BSD_USB_PREFIX); }, USB_ADAPTER);
    append(entries, dev_entries(
                        root, [](const std::string& name) { return is_bsd_port(name, BSD_UART_PREFIX); }, ""));
    return entries;
}

std::vector<PortEntry> list_serial_ports(PortNaming naming, const fs::path& root) {
    switch (naming) {
        case PortNaming::macos_call_out:
            return list_macos_serial_ports(root);
        case PortNaming::bsd_call_out:
            return list_bsd_serial_ports(root);
        case PortNaming::linux_ttys:
            break;
    }
    return list_linux_serial_ports(root);
}

std::vector<PortEntry> list_serial_ports() { return list_serial_ports(THIS_SYSTEM_NAMING, "/"); }

PortDevice device_for_port_text(PortNaming naming, const fs::path& root, const std::string& port_text) {
    if (port_text_names_a_path(port_text)) return {port_text, OpenFailure::unknown};
    const std::optional<int> number = com_number(port_text);
    if (!number) return {"", OpenFailure::not_found};
    switch (naming) {
        case PortNaming::macos_call_out:
            return the_only_usb_adapter(root);
        case PortNaming::bsd_call_out:
            return {"/dev/" + std::string(BSD_UART_PREFIX) + std::to_string(*number - 1), OpenFailure::unknown};
        case PortNaming::linux_ttys:
            break;
    }
    return {"/dev/" + std::string(LINUX_NUMBERED_PREFIX) + std::to_string(*number - 1), OpenFailure::unknown};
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
