// The port lookups over a scratch tree that stands in for a machine's /dev
// and /sys, laid out as the kernel and udev lay them out.
#include "link/port_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/command_line.hpp"
#include "link/port_list_posix.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

namespace fs = std::filesystem;
using vorla::testing::TempDir;

// The relative path from the directory `from` (relative to the root) back to
// the root, as the kernel writes its sysfs links.
std::string up_to_root(const fs::path& from) {
    std::string up;
    for (auto part = from.begin(); part != from.end(); ++part) up += "../";
    return up;
}

class ScratchMachine {
public:
    const fs::path& root() const { return root_; }

    void file(const fs::path& at, const std::string& contents = "") {
        fs::create_directories((root_ / at).parent_path());
        std::ofstream(root_ / at) << contents;
    }
    void link(const fs::path& at, const fs::path& target) {
        fs::create_directories((root_ / at).parent_path());
        fs::create_symlink(target, root_ / at);
    }
    void device_node(const std::string& name) { file("dev/" + name); }
    // A device under sys/devices bound to `driver` on `bus`; ports can share
    // their hardware.
    void bound(const fs::path& device, const std::string& bus, const std::string& driver) {
        fs::create_directories(root_ / "sys/bus" / bus / "drivers" / driver);
        if (fs::is_symlink(root_ / device / "driver")) return;
        link(device / "driver", up_to_root(device) + "sys/bus/" + bus + "/drivers/" + driver);
    }
    // The tty's class entry, leading to its device; `uart_type` as the
    // serial core reports it, when it does.
    void tty(const std::string& name, const fs::path& device, const std::string& uart_type = "") {
        const fs::path entry = fs::path("sys/class/tty") / name;
        fs::create_directories(root_ / device);
        link(entry / "device", up_to_root(entry) + device.string());
        if (!uart_type.empty()) file(entry / "type", uart_type + "\n");
    }
    // A 16550 UART behind the serial core's port and controller devices, as
    // newer kernels show it; `hardware` is the device the UART driver binds.
    void serial_core_tty(const std::string& name, const fs::path& hardware, const std::string& driver,
                         const std::string& uart_type) {
        const fs::path controller = hardware / (hardware.filename().string() + ":0");
        const fs::path port = controller / (controller.filename().string() + "." + name.substr(4));
        bound(hardware, driver == "serial" ? "pnp" : "platform", driver);
        bound(controller, "serial-base", "ctrl");
        bound(port, "serial-base", "port");
        tty(name, port, uart_type);
    }

private:
    TempDir dir_;
    fs::path root_ = dir_.path();
};

constexpr const char* UART_16550A = "4";
constexpr const char* NO_UART = "0";

TEST(PortList, LinuxByIdLinksThenTtysThatHaveADriver) {
    ScratchMachine machine;
    for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "ttyS2", "ttyS10", "tty1", "console"})
        machine.device_node(node);
    machine.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0", "../../ttyUSB0");
    machine.link("dev/serial/by-id/usb-Arduino_Uno_8573-if00", "../../ttyACM0");

    const fs::path usb_port = "sys/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0";
    machine.bound(usb_port, "usb-serial", "ftdi_sio");
    machine.tty("ttyUSB0", usb_port);
    const fs::path acm_interface = "sys/devices/pci0000:00/usb1/1-2/1-2:1.0";
    machine.bound(acm_interface, "usb", "cdc_acm");
    machine.tty("ttyACM0", acm_interface);
    machine.serial_core_tty("ttyS0", "sys/devices/pnp0/00:00", "serial", UART_16550A);
    machine.serial_core_tty("ttyS1", "sys/devices/platform/serial8250", "serial8250", NO_UART);
    machine.serial_core_tty("ttyS2", "sys/devices/platform/serial8250", "serial8250", UART_16550A);
    machine.serial_core_tty("ttyS10", "sys/devices/platform/serial8250", "serial8250", UART_16550A);
    // No driver behind it (the adapter's driver was unloaded).
    machine.tty("ttyUSB1", "sys/devices/pci0000:00/usb1/1-3/1-3:1.0/ttyUSB1");
    // A driver, but no device node.
    machine.bound("sys/devices/pci0000:00/usb1/1-4/1-4:1.0", "usb", "cdc_acm");
    machine.tty("ttyACM1", "sys/devices/pci0000:00/usb1/1-4/1-4:1.0");
    // Terminals that are not serial ports.
    machine.bound("sys/devices/virtual/tty/tty1", "virtual", "vt");
    machine.tty("tty1", "sys/devices/virtual/tty/tty1");

    const std::vector<PortEntry> expected = {
        {"/dev/serial/by-id/usb-Arduino_Uno_8573-if00", "/dev/ttyACM0", ""},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0", "/dev/ttyUSB0", ""},
        {"/dev/ttyACM0", "", "cdc_acm"},
        {"/dev/ttyS0", "", "serial"},
        {"/dev/ttyS2", "", "serial8250"},
        {"/dev/ttyS10", "", "serial8250"},
        {"/dev/ttyUSB0", "", "ftdi_sio"},
    };
    const std::vector<PortEntry> ports = list_linux_serial_ports(machine.root());
    EXPECT_EQ(ports, expected);
    EXPECT_EQ(describe_ports(ports),
              "Serial ports on this machine:\n"
              "  /dev/serial/by-id/usb-Arduino_Uno_8573-if00 -> /dev/ttyACM0\n"
              "  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A6008isP-if00-port0 -> /dev/ttyUSB0\n"
              "  /dev/ttyACM0 (cdc_acm)\n"
              "  /dev/ttyS0 (serial)\n"
              "  /dev/ttyS2 (serial8250)\n"
              "  /dev/ttyS10 (serial8250)\n"
              "  /dev/ttyUSB0 (ftdi_sio)\n");
}

// Older kernels bind the UART driver to the tty's device itself.
TEST(PortList, LinuxTtyWithoutSerialCoreDevices) {
    ScratchMachine machine;
    machine.device_node("ttyS0");
    machine.bound("sys/devices/platform/serial8250", "platform", "serial8250");
    machine.tty("ttyS0", "sys/devices/platform/serial8250", UART_16550A);
    EXPECT_EQ(list_linux_serial_ports(machine.root()), (std::vector<PortEntry>{{"/dev/ttyS0", "", "serial8250"}}));
}

// USB adapters first, whatever their driver calls them; the Mac's own
// Bluetooth and debug ports last; the dial-in tty.* devices not at all.
TEST(PortList, MacOsCallOutDevicesAdaptersFirst) {
    ScratchMachine machine;
    for (const char* node :
         {"cu.usbserial-A6008isP", "tty.usbserial-A6008isP", "cu.Bluetooth-Incoming-Port", "cu.usbmodem14101",
          "cu.debug-console", "cu.wchusbserial1420", "cu.SLAB_USBtoUART", "cu.MyPrinter", "cu.BLTH", "null"})
        machine.device_node(node);
    const std::vector<PortEntry> expected = {{"/dev/cu.SLAB_USBtoUART", "", "USB serial adapter"},
                                             {"/dev/cu.usbmodem14101", "", "USB serial adapter"},
                                             {"/dev/cu.usbserial-A6008isP", "", "USB serial adapter"},
                                             {"/dev/cu.wchusbserial1420", "", "USB serial adapter"},
                                             {"/dev/cu.MyPrinter", "", ""},
                                             {"/dev/cu.BLTH", "", ""},
                                             {"/dev/cu.Bluetooth-Incoming-Port", "", ""},
                                             {"/dev/cu.debug-console", "", ""}};
    EXPECT_EQ(list_macos_serial_ports(machine.root()), expected);
}

// The call-out devices, USB adapters (a multi-port one numbered per port)
// before UARTs; not the .init and .lock nodes beside each, nor the dial-in
// ttyU*/ttyu* devices.
TEST(PortList, BsdCallOutDevicesAdaptersFirst) {
    ScratchMachine machine;
    for (const char* node : {"cuau0", "cuau0.init", "cuau0.lock", "cuau10", "cuau2", "cuaU0", "cuaU0.init", "cuaU1.1",
                             "cuaU1.0", "cuaU1.lock", "ttyU0", "ttyu0", "cuaUx", "null"})
        machine.device_node(node);
    const std::vector<PortEntry> expected = {{"/dev/cuaU0", "", "USB serial adapter"},
                                             {"/dev/cuaU1.0", "", "USB serial adapter"},
                                             {"/dev/cuaU1.1", "", "USB serial adapter"},
                                             {"/dev/cuau0", "", ""},
                                             {"/dev/cuau2", "", ""},
                                             {"/dev/cuau10", "", ""}};
    EXPECT_EQ(list_bsd_serial_ports(machine.root()), expected);
    EXPECT_EQ(list_serial_ports(PortNaming::bsd_call_out, machine.root()), expected);
}

TEST(PortList, NoPortsIsSaid) {
    ScratchMachine machine;
    machine.device_node("null");
    for (const PortNaming naming : {PortNaming::linux_ttys, PortNaming::macos_call_out, PortNaming::bsd_call_out})
        EXPECT_TRUE(list_serial_ports(naming, machine.root()).empty());
    EXPECT_EQ(describe_ports({}), "No serial ports found on this machine.\n");
}

// A number is COMn where the system numbers its ports. macOS does not: there a
// number, the default one too, is the USB adapter when exactly one is there.
TEST(PortList, DeviceForPortText) {
    const std::vector<std::string> one_adapter = {"cu.usbserial-A6008isP", "cu.Bluetooth-Incoming-Port"};
    const std::vector<std::string> two_adapters = {"cu.usbserial-A6008isP", "cu.usbmodem14101"};
    const std::vector<std::string> no_adapter = {"cu.Bluetooth-Incoming-Port", "cu.debug-console"};
    const PortDevice not_found{"", OpenFailure::not_found};
    const PortDevice no_single_adapter{"", OpenFailure::no_single_adapter};
    const auto found = [](const std::string& path) { return PortDevice{path, OpenFailure::unknown}; };
    const struct {
        PortNaming naming;
        std::vector<std::string> devices;
        std::string port_text;
        PortDevice device;
    } cases[] = {
        {PortNaming::linux_ttys, {}, "3", found("/dev/ttyS2")},
        {PortNaming::linux_ttys, {}, DEFAULT_PORT_TEXT, found("/dev/ttyS8")},
        {PortNaming::linux_ttys, {}, "/dev/ttyUSB0", found("/dev/ttyUSB0")},
        {PortNaming::linux_ttys, {}, "./ttyX", found("./ttyX")},
        {PortNaming::linux_ttys, {}, "0", not_found},
        {PortNaming::linux_ttys, {}, "-1", not_found},
        {PortNaming::linux_ttys, {}, "usb0", not_found},
        {PortNaming::linux_ttys, {}, "", not_found},
        {PortNaming::bsd_call_out, {}, "1", found("/dev/cuau0")},
        {PortNaming::bsd_call_out, {}, DEFAULT_PORT_TEXT, found("/dev/cuau8")},
        {PortNaming::bsd_call_out, {}, "/dev/cuaU0", found("/dev/cuaU0")},
        {PortNaming::macos_call_out, one_adapter, "3", found("/dev/cu.usbserial-A6008isP")},
        {PortNaming::macos_call_out, one_adapter, DEFAULT_PORT_TEXT, found("/dev/cu.usbserial-A6008isP")},
        {PortNaming::macos_call_out, two_adapters, DEFAULT_PORT_TEXT, no_single_adapter},
        {PortNaming::macos_call_out, no_adapter, "1", no_single_adapter},
        {PortNaming::macos_call_out, two_adapters, "/dev/cu.usbmodem14101", found("/dev/cu.usbmodem14101")},
        {PortNaming::macos_call_out, one_adapter, "usbserial", not_found},
    };
    for (const auto& c : cases) {
        ScratchMachine machine;
        for (const std::string& node : c.devices) machine.device_node(node);
        EXPECT_EQ(device_for_port_text(c.naming, machine.root(), c.port_text), c.device)
            << c.port_text << " among " << c.devices.size() << " devices";
    }
}

// A Windows user types the port as Windows names it: "COM7" must not
// become \\.\COMCOM7.
TEST(PortList, WindowsDevicePathOfAPortText) {
    const struct {
        const char* port_text;
        const char* path;
        const char* name;
    } rows[] = {
        {"7", "\\\\.\\COM7", "COM7"},
        {"12", "\\\\.\\COM12", "COM12"},
        {"COM7", "\\\\.\\COM7", "COM7"},
        {"com7", "\\\\.\\COM7", "COM7"},
        {"Com12", "\\\\.\\COM12", "COM12"},
        {"\\\\.\\COM7", "\\\\.\\COM7", "COM7"},
        {"\\\\.\\com7", "\\\\.\\COM7", "COM7"},
        // A device path of another name is the device's own.
        {"\\\\.\\CNCA0", "\\\\.\\CNCA0", "CNCA0"},
        // Not a COM name: the text follows COM as it is, as it always did.
        {"", "\\\\.\\COM", "COM"},
        {"COM", "\\\\.\\COMCOM", "COMCOM"},
        {"COMx", "\\\\.\\COMCOMx", "COMCOMx"},
        {"x7", "\\\\.\\COMx7", "COMx7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.port_text);
        EXPECT_EQ(windows_device_path(row.port_text), row.path);
        EXPECT_EQ(windows_port_name(row.port_text), row.name);
    }
}

TEST(PortList, NamesInCountingOrder) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> sorted;
    } cases[] = {
        {{"COM10", "COM2", "COM1", "COM3", "COM100"}, {"COM1", "COM2", "COM3", "COM10", "COM100"}},
        {{"ttyUSB0", "ttyS10", "ttyS9", "ttyACM1", "ttyACM0"}, {"ttyACM0", "ttyACM1", "ttyS9", "ttyS10", "ttyUSB0"}},
        {{"port10b", "port10", "port9z"}, {"port9z", "port10", "port10b"}},
    };
    for (const auto& c : cases) {
        std::vector<PortEntry> entries;
        for (const std::string& name : c.names) entries.push_back({name, "", ""});
        sort_by_name(entries);
        std::vector<std::string> sorted;
        for (const PortEntry& entry : entries) sorted.push_back(entry.name);
        EXPECT_EQ(sorted, c.sorted);
    }
}

}  // namespace
}  // namespace vorla
