#include "support/tool_under_test.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vorla::testing {

namespace {

constexpr int FIRST_FREE_COM = 100;  // below are the numbers tests name on purpose
constexpr int LAST_COM = 250;
constexpr auto WINE_RUN_LIMIT = std::chrono::seconds(300);

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string without_carriage_returns_before_newlines(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result += text[i];
    }
    return result;
}

std::string com_link(const std::string& prefix, int number) {
    return prefix + "/dosdevices/com" + std::to_string(number);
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
    program_ = under_wine_ ? windows_tool : std::string(VORLAFLASH_PATH);
    wine_prefix_ = environment("WINEPREFIX");
    if (under_wine_ && wine_prefix_.empty()) throw std::runtime_error("the Windows build needs a WINEPREFIX");
}

PortMapping ToolUnderTest::connect_terminal(const std::string& terminal, std::optional<int> com_number) const {
    if (!under_wine_) return PortMapping("-c" + terminal, "");
    // Tests may run side by side in one prefix: each claims a COM number of its
    // own, and a forced number waits until whoever holds it lets go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = com_number.value_or(FIRST_FREE_COM);;) {
        const std::string link = com_link(wine_prefix_, n);
        if (::symlink(terminal.c_str(), link.c_str()) == 0) return PortMapping("-c" + std::to_string(n), link);
        if (errno != EEXIST || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("cannot map a COM port onto " + terminal);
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
    result.out = without_carriage_returns_before_newlines(result.out);
    result.err = without_carriage_returns_before_newlines(result.err);
    return result;
}

}  // namespace vorla::testing
