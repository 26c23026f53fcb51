#pragma once
// How the end-to-end tests reach vorlaFlash: the native build, or the Windows
// build under Wine with a COM port mapped onto the device's terminal. The
// environment picks one: VORLA_WINDOWS_TOOL=<exe> (with WINEPREFIX set)
// selects Wine; otherwise the native binary runs, this build's or the one
// VORLA_NATIVE_TOOL names (a build of the tool with another wait path).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/virtual_chip.hpp"

namespace vorla::testing {

// A port name on the tool's command line that reaches one device; under Wine
// it owns the COM mapping and removes it when it goes.
class PortMapping {
public:
    PortMapping(std::string argument, std::string link) : argument_(std::move(argument)), link_(std::move(link)) {}
    ~PortMapping();
    PortMapping(PortMapping&& other) noexcept : argument_(std::move(other.argument_)), link_(std::move(other.link_)) {
        other.link_.clear();
    }
    PortMapping(const PortMapping&) = delete;
    PortMapping& operator=(const PortMapping&) = delete;

    // "-c/dev/pts/3" natively, "-c12" under Wine.
    const std::string& argument() const { return argument_; }

private:
    std::string argument_;
    std::string link_;
};

class ToolUnderTest {
public:
    static const ToolUnderTest& instance();

    bool under_wine() const { return under_wine_; }
    // The native tool under test, for tests that start it without Wine.
    const std::string& native_program() const { return native_program_; }
    // A port argument that reaches `device`; `com_number` forces that COM
    // number under Wine (natively the number has no meaning and is ignored).
    PortMapping connect(const SimulatedDevice& device, std::optional<int> com_number = std::nullopt) const {
        return map_port(device.terminal(), com_number);
    }
    PortMapping connect(const VirtualChip& chip) const { return map_port(chip.terminal()); }
    // The same for any device node or file: its path natively, a COM port
    // mapped onto it under Wine.
    PortMapping map_port(const std::string& path, std::optional<int> com_number = std::nullopt) const;
    // The port list the tool prints after a failed open, as this machine's
    // ports are seen from outside the tool: natively the library's lookup
    // (the listing itself has unit tests), under Wine the registry's
    // serial-comm map as Wine's own reg.exe reads it.
    std::string port_list() const;
    // Runs the tool with `arguments` (without the program name). Under Wine the
    // console's "\r\n" line ends are turned back into "\n" so that outputs
    // compare with the native ones.
    ProcessResult run(const std::vector<std::string>& arguments) const;
    // The same with the child's streams, time limit or a watcher of its own;
    // the limit is raised to Wine's where Wine runs the tool.
    ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options) const;
    // The command line that runs the tool with `arguments`, for callers that
    // start it themselves.
    std::vector<std::string> command(const std::vector<std::string>& arguments) const;

private:
    ToolUnderTest();
    bool under_wine_ = false;
    std::string native_program_;
    std::string program_;
    std::string wine_prefix_;
};

// "\r\n" turned into "\n", as the Windows console writes its lines.
std::string without_carriage_returns_before_newlines(const std::string& text);

}  // namespace vorla::testing
