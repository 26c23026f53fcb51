#include "support/tool_under_test.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "link/port_list.hpp"

namespace vorla::testing {

std::string without_carriage_returns_before_newlines(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result += text[i];
    }
    return result;
}

namespace {

constexpr int FIRST_FREE_COM = 100;  // below are the numbers tests name on purpose
constexpr int LAST_COM = 250;
constexpr auto WINE_RUN_LIMIT = std::chrono::seconds(300);
constexpr const char* SERIAL_COMM_KEY = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* REGISTRY_TEXT_TYPE = "REG_SZ";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string com_link(const std::string& prefix, int number) {
    return prefix + "/dosdevices/com" + std::to_string(number);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') + 1 - first);
}

// The serial-comm map as reg.exe prints it, "    <device>    REG_SZ    COMn"
// a line, in the order a user counts ports.
std::vector<PortEntry> wine_registry_ports() {
    const ProcessResult query = run_process({"wine", "reg", "query", SERIAL_COMM_KEY}, WINE_RUN_LIMIT);
    const std::string separator = std::string("    ") + REGISTRY_TEXT_TYPE + "    ";
    std::vector<PortEntry> ports;
    std::istringstream lines(without_carriage_returns_before_newlines(query.out));
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(separator);
        if (at == std::string::npos) continue;
        ports.push_back({line.substr(at + separator.size()), "", trimmed(line.substr(0, at))});
    }
    sort_by_name(ports);
    return ports;
}

}  // namespace

PortMapping::~PortMapping() {
    if (!link_.empty()) ::unlink(link_.c_str());
}

const ToolUnderTest& ToolUnderTest::instance() {
    static const ToolUnderTest tool;
    return tool;
}

ToolUnderTest::ToolUnderTest() {
    const std::string windows_tool = environment("VORLA_WINDOWS_TOOL");
    under_wine_ = !windows_tool.empty();
    const std::string native_tool = environment("VORLA_NATIVE_TOOL");
    native_program_ = native_tool.empty() ? std::string(VORLAFLASH_PATH) : native_tool;
    program_ = under_wine_ ? windows_tool : native_program_;
    wine_prefix_ = environment("WINEPREFIX");
    if (under_wine_ && wine_prefix_.empty()) throw std::runtime_error("the Windows build needs a WINEPREFIX");
}

namespace {

// Now and then Wine ends a run before the program has started (once in 83
// ms, far less than Wine takes to start it): status 1 and not a word on
// either stream, Wine's own messages being off in the tests. The tool never
// fails so: each of its failures says why on a stream the test captures.
// Runs whose streams the test does not capture, or which the test acts on
// while they run, are left as they are.
bool wine_failed_to_start(const ProcessResult& result, const ProcessOptions& options) {
    return result.status == 1 && result.out.empty() && result.err.empty() && !result.timed_out &&
           options.streams == Streams::captured && !options.while_running;
}

}  // namespace

PortMapping ToolUnderTest::map_port(const std::string& path, std::optional<int> com_number) const {
    if (!under_wine_) return PortMapping("-c" + path, "");
    // Tests may run side by side in one prefix: each claims a COM number of its
    // own, and a forced number waits until whoever holds it lets go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = com_number.value_or(FIRST_FREE_COM);;) {
        const std::string link = com_link(wine_prefix_, n);
        if (::symlink(path.c_str(), link.c_str()) == 0) return PortMapping("-c" + std::to_string(n), link);
        if (errno != EEXIST || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("cannot map a COM port onto " + path);
        if (com_number) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (++n > LAST_COM) {
            n = FIRST_FREE_COM;
        }
    }
}

std::vector<std::string> ToolUnderTest::command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command;
    if (under_wine_) command.push_back("wine");
    command.push_back(program_);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

ProcessResult ToolUnderTest::run(const std::vector<std::string>& arguments) const {
    return run(arguments, ProcessOptions{});
}

ProcessResult ToolUnderTest::run(const std::vector<std::string>& arguments, ProcessOptions options) const {
    if (!under_wine_) return run_process(command(arguments), options);
    options.limit = std::max(options.limit, std::chrono::milliseconds(WINE_RUN_LIMIT));
    ProcessResult result = run_process(command(arguments), options);
    if (wine_failed_to_start(result, options)) {
        std::fprintf(stderr, "wine: status 1 and not a word after %.2f s; the run is made once more\n", result.seconds);
        result = run_process(command(arguments), options);
    }
    result.out = without_carriage_returns_before_newlines(result.out);
    result.err = without_carriage_returns_before_newlines(result.err);
    return result;
}

std::string ToolUnderTest::port_list() const {
    return describe_ports(under_wine_ ? wine_registry_ports() : list_serial_ports());
}

}  // namespace vorla::testing
