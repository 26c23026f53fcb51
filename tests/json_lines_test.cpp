// --json with the real binary against the simulated device, natively or as
// the Windows build under Wine: standard output holds JSON lines and
// nothing else, from the schema's line to the end's status, and every
// failure is an error event naming what failed.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/hex_text.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* FAST = "-b115200";
const std::string SAMPLE_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";

// Every line of `out` as JSON; a line that is none fails the test.
std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        if (line.ends_with('\r')) line.pop_back();  // a Windows console's line end
        const Json object = Json::parse(line, nullptr, false);
        EXPECT_TRUE(object.is_object() && object.contains("event")) << "not an event: " << line;
        lines.push_back(object);
    }
    EXPECT_EQ(start, out.size()) << "text after the last line: " << out.substr(start);
    return lines;
}

// The events of a whole run: the schema first, the end with `status` last,
// nothing on standard error.
std::vector<Json> run_events(const ProcessResult& result, int status) {
    EXPECT_EQ(result.status, status) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<Json> events = json_lines(result.out);
    if (events.size() < 2) {
        ADD_FAILURE() << "no start and end: " << result.out;
        return {};
    }
    EXPECT_EQ(events.front(), (Json{{"event", "start"}, {"schema", 1}, {"version", VORLA_PROJECT_VERSION}}));
    EXPECT_EQ(events.back(), (Json{{"event", "end"}, {"status", status}}));
    return std::vector<Json>(events.begin() + 1, events.end() - 1);
}

std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> found;
    for (const Json& event : events)
        if (event["event"] == name) found.push_back(event);
    return found;
}

// The pages a pass reported done, by their addresses.
std::vector<int> pages_done(const std::vector<Json>& events, const std::string& pass) {
    std::vector<int> pages;
    for (const Json& page : named(events, "page"))
        if (page["pass"] == pass) pages.push_back(page["address"].get<int>());
    return pages;
}

class JsonLines : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;

    ProcessResult run(SimulatedDevice& device, std::vector<std::string> arguments) {
        const PortMapping port = tool.connect(device);
        arguments.insert(arguments.begin(), {"--json", port.argument()});
        return tool.run(arguments);
    }
};

TEST_F(JsonLines, FlashIsPassesOfNumberedPages) {
    SimulatedDevice device;
    const std::vector<Json> events = run_events(run(device, {FAST, SAMPLE_HEX}), 0);
    const Flash chip = device.stop();
    const std::vector<int> used = used_pages(chip, APPLICATION_END);
    const std::vector<int> written = pages_done(events, "write");
    const std::vector<int> verified = pages_done(events, "verify");
    // The slot page is written last, after every other, and verified again.
    EXPECT_EQ(std::set<int>(written.begin(), written.end()), std::set<int>(used.begin(), used.end()));
    EXPECT_EQ(std::set<int>(verified.begin(), verified.end()), std::set<int>(used.begin(), used.end()));
    for (const Json& reply : named(events, "write_reply")) EXPECT_EQ(reply["reply"], 'A') << reply;
    EXPECT_EQ(named(events, "verify_result"), (std::vector<Json>{{{"event", "verify_result"}, {"errors", 0}}}));
    EXPECT_TRUE(named(events, "error").empty());
    for (const Json& started : named(events, "pass")) EXPECT_TRUE(started["pages"].is_number_integer()) << started;
}

TEST_F(JsonLines, VerifyFailureNamesTheByteAndHoldsTheApplicationBack) {
    SimulatedDevice device({"--corrupt", "0x0042"});
    const std::vector<Json> events = run_events(run(device, {FAST, "-r", SAMPLE_HEX}), 1);
    const Flash image = flash_of_hex_file(SAMPLE_HEX);
    EXPECT_EQ(
        named(events, "verify_difference"),
        (std::vector<Json>{
            {{"event", "verify_difference"}, {"address", 0x42}, {"written", image[0x42]}, {"read", image[0x42] ^ 1}}}));
    EXPECT_EQ(named(events, "verify_result"), (std::vector<Json>{{{"event", "verify_result"}, {"errors", 1}}}));
    EXPECT_EQ(named(events, "held_back").size(), 1u);
    device.stop();
}

TEST_F(JsonLines, EveryFailureIsAnErrorEventNamingWhatFailed) {
    // The second line's checksum is wrong (68 is right).
    const std::string broken = dir.write(
        "broken.hex", ":100000000C9434000C943E000C943E000C943E0082\n:100010000C943E000C943E000C943E000C943E0000\n");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        Json error;
    } cases[] = {
        {"a port that cannot be opened",
         {"-c77", "-r"},
         {{"kind", "port_not_opened"}, {"subject", "port"}, {"port", "COM77"}, {"reason", "not_found"}}},
        {"a broken HEX file",
         {"-c77", broken},
         {{"kind", "hex_record_checksum"},
          {"subject", "file"},
          {"file", broken},
          {"line", 2},
          {"text", ":100010000C943E000C943E000C943E000C943E0000"}}},
        {"an option", {"-bfast", "-r"}, {{"kind", "rate_not_a_number"}, {"subject", "option"}, {"option", "-bfast"}}},
        {"the page", {"-g"}, {{"kind", "json_with_page"}, {"subject", "option"}, {"option", "-g"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::vector<Json> events = run_events(tool.run(arguments), 1);
        Json error = c.error;
        error["event"] = "error";
        error["status"] = 1;
        EXPECT_EQ(events, std::vector<Json>{error}) << c.name;
    }
}

TEST_F(JsonLines, ReadBackSaysWhereTheFlashWent) {
    SimulatedDevice device;
    const std::string backup = dir.file("backup.hex");
    const std::vector<Json> events = run_events(run(device, {FAST, "-rp", backup}), 0);
    device.stop();
    EXPECT_EQ(pages_done(events, "read_back").size(), static_cast<std::size_t>(APPLICATION_END / PAGE));
    EXPECT_EQ(named(events, "read_result"), (std::vector<Json>{{{"event", "read_result"},
                                                                {"file", backup},
                                                                {"unread_pages", 0},
                                                                {"first_word", nullptr},
                                                                {"partial", nullptr},
                                                                {"existed", false}}}));
    EXPECT_EQ(read_file(backup).substr(0, 1), ":");
}

TEST_F(JsonLines, PortListIsOneEvent) {
    const std::vector<Json> events = run_events(tool.run({"--json", "-l"}), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "ports");
    EXPECT_TRUE(events[0]["ports"].is_array());
}

// The board's bytes, any byte, as characters U+0000 to U+00FF.
TEST_F(JsonLines, MonitoredBytesAreEscapedEvents) {
    SimulatedDevice device({"--application-echo"});
    const PortMapping port = tool.connect(device);
    LiveProcess run(tool.command({"--json", port.argument(), FAST, "-r", "-m"}), Endpoint::pipe, Endpoint::pipe);
    run.send("ok\"\xff\r");
    run.close_input();
    EXPECT_TRUE(run.await_output("\\r\"}", 60s)) << run.output();
    ::kill(run.pid(), SIGINT);
    const std::vector<Json> events = run_events(run.finish(30s), 0);
    std::string shown;
    for (const Json& board : named(events, "board")) shown += board["text"].get<std::string>();
    EXPECT_EQ(shown, "ok\"\xc3\xbf\r");
    device.stop();
}

}  // namespace
}  // namespace vorla
