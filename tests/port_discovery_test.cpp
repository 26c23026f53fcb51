// What the real binary says when a port will not open: the usual line, the
// reason the system gives, and the serial ports this machine has; natively
// and as the Windows build under Wine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

const std::string DOES_NOT_EXIST = "The port does not exist.\n";
const std::string HELD = "Another program holds the port.\n";
const std::string NOT_SERIAL = "The port is not a serial port.\n";
const std::string NO_PERMISSION = "Permission to open the port was denied.\n";

constexpr uid_t NOBODY = 65534;
// What the simulated device logs of a "-r" run that reached it.
const std::string STARTED_APPLICATION = std::string(SYNC_LINES) + "frame 62 78 03 00 00 fd -> ok\ntx 52\n";

// The name the open message gives the port of a "-c..." argument.
std::string port_name(const std::string& argument) {
    const std::string text = argument.substr(2);
    return text.find('/') != std::string::npos ? text : "COM" + text;
}

class PortDiscovery : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;

    std::string open_failure(const std::string& argument, const std::string& reason) const {
        return "Can't Open COM Port (" + port_name(argument) + ":).\n" + reason + tool.port_list();
    }
};

TEST_F(PortDiscovery, RefusedPortSaysWhyAndListsThePorts) {
    struct Case {
        std::string name;
        PortMapping port;
        std::string reason;
    };
    std::vector<Case> cases;
    cases.push_back({"no such COM number", PortMapping("-c77", ""), DOES_NOT_EXIST});
    cases.push_back({"neither number nor path", PortMapping("-cusb0", ""), DOES_NOT_EXIST});
    cases.push_back({"a device that is no terminal", tool.map_port("/dev/null"), NOT_SERIAL});
    if (!tool.under_wine()) {
        // Wine refuses a directory as access denied, which is what Windows
        // says of a port in use.
        cases.push_back({"a directory", tool.map_port(dir.path()), NOT_SERIAL});
        cases.push_back({"a missing path", PortMapping("-c/dev/no-such-tty", ""), DOES_NOT_EXIST});
        cases.push_back({"a relative path", PortMapping("-c./no-such-tty", ""), DOES_NOT_EXIST});
    }
    for (const Case& c : cases) {
        const ProcessResult result = tool.run({c.port.argument(), "-r"});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, open_failure(c.port.argument(), c.reason)) << c.name;
    }
}

// The list has the shape a script may rely on: a heading and one indented
// port a line, or the one line that says there are none.
TEST_F(PortDiscovery, PortListShape) {
    const std::string list = tool.port_list();
    if (list == "No serial ports found on this machine.\n") return;
    ASSERT_TRUE(list.starts_with("Serial ports on this machine:\n")) << list;
    std::istringstream lines(list.substr(list.find('\n') + 1));
    int ports = 0;
    for (std::string line; std::getline(lines, line); ++ports) {
        EXPECT_TRUE(line.starts_with("  ") && line.size() > 2 && line[2] != ' ') << line;
        const std::string name = line.substr(2, line.find(' ', 2) - 2);
        if (!tool.under_wine()) {
            EXPECT_TRUE(std::filesystem::exists(name)) << name;
        }
    }
    EXPECT_GT(ports, 0);
}

TEST_F(PortDiscovery, PortHeldByAnotherProgram) {
    if (tool.under_wine()) GTEST_SKIP() << "Wine lets a second program open a port that is open";
    SimulatedDevice device;
    const int holder = ::open(device.terminal().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const PortMapping port = tool.connect(device);
    const ProcessResult result = tool.run({port.argument(), "-r"});
    ::close(holder);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, open_failure(port.argument(), HELD));
    device.stop();
    EXPECT_EQ(device.log_text(), "") << "nothing may be sent";
}

// Only a lock that another program holds refuses the port: where devices take
// no locks (FreeBSD's devfs answers EOPNOTSUPP), exclusive use rests on the
// terminal's own exclusive mode, and the run goes on.
TEST_F(PortDiscovery, PortWhoseFileSystemTakesNoLocks) {
    if (tool.under_wine()) GTEST_SKIP() << "the failing flock() is preloaded into the native tool";
    const struct {
        const char* name;
        int error;
        bool held;
    } cases[] = {{"EOPNOTSUPP", EOPNOTSUPP, false}, {"ENOLCK", ENOLCK, false}, {"EWOULDBLOCK", EWOULDBLOCK, true}};
    for (const auto& c : cases) {
        SimulatedDevice device;
        const PortMapping port = tool.connect(device);
        ProcessOptions options;
        options.environment = {"LD_PRELOAD=" FLOCK_REFUSED_LIBRARY, "VORLA_FLOCK_ERRNO=" + std::to_string(c.error)};
        const ProcessResult result = tool.run({port.argument(), "-r"}, options);
        device.stop();
        EXPECT_EQ(result.status, c.held ? 1 : 0) << c.name;
        EXPECT_EQ(result.err, c.held ? open_failure(port.argument(), HELD) : "") << c.name;
        EXPECT_EQ(device.log_text(), c.held ? "" : STARTED_APPLICATION) << c.name;
    }
}

TEST_F(PortDiscovery, PortThisUserMayNotOpen) {
    if (tool.under_wine()) GTEST_SKIP() << "Wine opens the port with the test's own rights";
    SimulatedDevice device;
    const PortMapping port = tool.connect(device);
    std::vector<std::string> command{tool.native_program(), port.argument(), "-r"};
    if (::geteuid() == 0) {
        // Root may open anything: run the tool as nobody, to whom the
        // terminal (mode 0600 or 0620, owned by root) is closed.
        command.insert(command.begin(), {"setpriv", "--reuid=" + std::to_string(NOBODY),
                                         "--regid=" + std::to_string(NOBODY), "--clear-groups"});
    } else {
        ASSERT_EQ(::chmod(device.terminal().c_str(), 0), 0);
    }
    const ProcessResult result = run_process(command);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, open_failure(port.argument(), NO_PERMISSION));
    device.stop();
    EXPECT_EQ(device.log_text(), "") << "nothing may be sent";
}

// A '/' anywhere makes the port text a path, not only a leading one.
TEST_F(PortDiscovery, RelativePathReachesTheDevice) {
    if (tool.under_wine()) GTEST_SKIP() << "Windows names every port COMn";
    SimulatedDevice device;
    const std::string relative = std::filesystem::relative(device.terminal(), std::filesystem::current_path()).string();
    ASSERT_NE(relative.front(), '/');
    const ProcessResult result = tool.run({"-c" + relative, "-r"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    device.stop();
    EXPECT_EQ(device.log_text(), STARTED_APPLICATION);
}

// A Wine prefix of the test's own, so that the registry's serial-comm map
// holds exactly what the test puts there.
class PrivateWinePrefix {
public:
    PrivateWinePrefix() {
        // As the test command does for the shared prefix: one persistent
        // server, Wine's services started once, output thrown away.
        run_discarding_output(in_prefix({"wineserver", "-p"}));
        run_discarding_output(in_prefix({"wine", "wineboot", "-i"}));
    }
    ~PrivateWinePrefix() { run_discarding_output(in_prefix({"wineserver", "-k"})); }
    PrivateWinePrefix(const PrivateWinePrefix&) = delete;
    PrivateWinePrefix& operator=(const PrivateWinePrefix&) = delete;

    void run_or_fail(const std::vector<std::string>& command) const { vorla::testing::run_or_fail(in_prefix(command)); }
    ProcessResult run(const std::vector<std::string>& command) const {
        ProcessResult result = run_process(in_prefix(command));
        result.err = without_carriage_returns_before_newlines(result.err);
        return result;
    }

private:
    std::vector<std::string> in_prefix(std::vector<std::string> command) const {
        command.insert(command.begin(), {"env", "WINEPREFIX=" + dir_.path()});
        return command;
    }
    TempDir dir_;
};

TEST_F(PortDiscovery, WindowsListsTheSerialCommMapInCountingOrder) {
    if (!tool.under_wine()) GTEST_SKIP() << "the Linux and macOS listings have unit tests over a scratch tree";
    const char* windows_tool = std::getenv("VORLA_WINDOWS_TOOL");
    ASSERT_NE(windows_tool, nullptr);
    const std::string key = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    const std::vector<std::string> refused_run{"wine", windows_tool, "-c77", "-r"};
    const std::string open_line = "Can't Open COM Port (COM77:).\n" + DOES_NOT_EXIST;

    const std::vector<std::string> list_run{"wine", windows_tool, "-l"};

    PrivateWinePrefix prefix;
    prefix.run_or_fail({"wine", "reg", "delete", key, "/va", "/f"});
    EXPECT_EQ(prefix.run(refused_run).err, open_line + "No serial ports found on this machine.\n");
    const ProcessResult none = prefix.run(list_run);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(without_carriage_returns_before_newlines(none.out), "No serial ports found.\n");

    const std::pair<const char*, const char*> map[] = {
        {"\\Device\\VCP0", "COM10"}, {"\\Device\\Serial1", "COM2"}, {"\\Device\\USBSER000", "COM3"}};
    for (const auto& [device, port] : map)
        prefix.run_or_fail({"wine", "reg", "add", key, "/v", device, "/d", port, "/f"});
    const std::string ports =
        "Serial ports on this machine:\n"
        "  COM2 (\\Device\\Serial1)\n"
        "  COM3 (\\Device\\USBSER000)\n"
        "  COM10 (\\Device\\VCP0)\n";
    const ProcessResult listed = prefix.run(refused_run);
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, open_line + ports);
    const ProcessResult list = prefix.run(list_run);
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(without_carriage_returns_before_newlines(list.out), ports);
    EXPECT_EQ(list.err, "");
}

// -l natively: over a scratch /dev and /sys/class/tty, mounted in a mount
// namespace of the tool's own, with an adapter and its by-id link, and with
// none; and over this machine's own.
TEST_F(PortDiscovery, ListOptionNamesThePortsOrSaysThereAreNone) {
    if (tool.under_wine()) GTEST_SKIP() << "the Windows list is the serial-comm map's, a row of its own";
    const ProcessResult own = tool.run({"-l"});
    EXPECT_EQ(own.status, 0);
    const std::string machine = tool.port_list();
    EXPECT_EQ(own.out, machine.starts_with("No serial") ? "No serial ports found.\n" : machine);
    EXPECT_EQ(own.err, "");

    const std::string scratch = "mount -t tmpfs none /dev && mount -t tmpfs none /sys/class/tty && ";
    const std::string adapter =
        "mkdir -p /dev/serial/by-id /sys/class/tty/ttyUSB0/device && touch /dev/ttyUSB0 && "
        "ln -s ../../ttyUSB0 /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 && "
        "ln -s ../../../bus/usb-serial/drivers/ftdi_sio /sys/class/tty/ttyUSB0/device/driver && ";
    const struct {
        std::string set_up;
        std::string listed;
    } rows[] = {
        {scratch, "No serial ports found.\n"},
        {scratch + adapter,
         "Serial ports on this machine:\n"
         "  /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 -> /dev/ttyUSB0\n"
         "  /dev/ttyUSB0 (ftdi_sio)\n"},
    };
    if (run_process({"unshare", "--mount", "sh", "-c", scratch + "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace for a scratch device tree here";
    for (const auto& row : rows) {
        const ProcessResult result =
            run_process({"unshare", "--mount", "sh", "-c", row.set_up + "exec \"$0\" -l", tool.native_program()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, row.listed);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace vorla
