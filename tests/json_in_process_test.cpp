// --json over the scripted board, in process: a failure of the board or an
// interrupt is one error event with its kind and facts, followed by the end
// with the run's status, and nothing else is written; a file the chip held
// already is said so by its own event, and so is the pacing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/expected_run.hpp"
#include "support/scripted_board.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using Json = nlohmann::json;

const std::string SAMPLE_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";
constexpr int SIGINT_STATUS = 130;

// The last two lines of a run's standard output: its error and its end.
std::vector<Json> last_two_events(const std::string& out) {
    std::vector<Json> events;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        events.push_back(Json::parse(out.substr(start, end - start)));
    EXPECT_EQ(start, out.size());
    if (events.size() < 2) return events;
    return {events.end() - 2, events.end()};
}

TEST(JsonInProcess, BoardFailuresAndInterruptsAreErrorEvents) {
    const struct {
        const char* name;
        std::vector<std::string> board_options;
        std::optional<InterruptAt> interrupt;
        std::vector<std::string> arguments;
        Json error;
        int status;
    } cases[] = {
        {"a silent board", {"--silent"}, std::nullopt, {SAMPLE_HEX}, {{"kind", "no_answer"}, {"frames", 3}}, 1},
        {"a board that stops answering mid-write",
         {"--quiet-after", "5"},
         std::nullopt,
         {SAMPLE_HEX},
         {{"kind", "went_quiet"}, {"written", true}},
         1},
        {"an application that talks",
         {"--application-text", "T="},
         std::nullopt,
         {SAMPLE_HEX},
         {{"kind", "not_the_bootloader_at_write"}, {"bytes", {'T', '='}}},
         1},
        {"no application to start",
         {"--no-application"},
         std::nullopt,
         {"-r"},
         {{"kind", "start_without_application"}},
         1},
        {"an interrupt while writing",
         {},
         InterruptAt{SIGINT_STATUS, IDENTIFYING_FRAMES + 5},
         {SAMPLE_HEX},
         {{"kind", "interrupted_while_writing"}, {"subject", "interrupt"}, {"file", SAMPLE_HEX}, {"address", 0x20}},
         SIGINT_STATUS},
    };
    for (const auto& c : cases) {
        ScriptedBoard board(c.board_options, c.interrupt);
        std::vector<std::string> arguments = {"--json", std::string("-c") + SCRIPTED_PORT, "-b115200"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const InProcessResult result = run_in_process(board, arguments);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        const std::vector<Json> events = last_two_events(result.out);
        ASSERT_EQ(events.size(), 2u) << c.name << ": " << result.out;
        const Json& error = events[0];
        EXPECT_EQ(error["event"], "error") << c.name << ": " << error;
        for (const auto& [field, value] : c.error.items()) EXPECT_EQ(error[field], value) << c.name << ": " << error;
        EXPECT_EQ(error["status"], c.status) << c.name;
        EXPECT_EQ(events[1], (Json{{"event", "end"}, {"status", c.status}})) << c.name;
    }
}

// The second run of the same file writes nothing: no write event, and
// "already_held" just before the verdict.
TEST(JsonInProcess, AFileTheChipHoldsIsSaidSo) {
    TempDir dir;
    ScriptedBoard first;
    const std::vector<std::string> arguments = {"--json", std::string("-c") + SCRIPTED_PORT, "-b115200", SAMPLE_HEX};
    ASSERT_EQ(run_in_process(first, arguments).status, 0);
    const std::string flashed = dir.file("flashed.bin");
    write_flash_file(flashed, first.flash());
    ScriptedBoard again({"--flash-in", flashed});
    const InProcessResult result = run_in_process(again, arguments);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> names;
    for (std::size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(Json::parse(result.out.substr(start, end - start))["event"]);
    EXPECT_EQ(names, (std::vector<std::string>{"start", "pacing", "already_held", "verify_result", "end"}));
    EXPECT_EQ(again.log_text().find("frame 62 78 01"), std::string::npos) << "a write frame";
}

// The pacing a run used, before its first page, and again when noise ended
// reply pacing: our firmware is paced by its replies, with the rate of the
// image that matched; any other bootloader, or -P, by the fixed pauses.
TEST(JsonInProcess, ThePacingIsSaid) {
    const std::string ours = FIRMWARE_DIR "/bootloader_115200.bin";
    const Json identified = {
        {"event", "pacing"}, {"pacing", "replies"}, {"why", "identified"}, {"firmware_rate", 115200}};
    const auto fixed = [](const char* why) {
        return Json{{"event", "pacing"}, {"pacing", "fixed_pauses"}, {"why", why}, {"firmware_rate", nullptr}};
    };
    const struct {
        const char* name;
        std::vector<std::string> board_options;
        std::vector<std::string> arguments;
        std::vector<Json> pacing;
    } cases[] = {
        {"ours", {"--flash-in", ours}, {SAMPLE_HEX}, {identified}},
        {"ours_read_back", {"--flash-in", ours}, {"-rp", "/dev/null"}, {identified}},
        {"another_bootloader", {}, {SAMPLE_HEX}, {fixed("not_identified")}},
        {"forced", {"--flash-in", ours}, {"-P", SAMPLE_HEX}, {fixed("forced")}},
        {"noise", {"--flash-in", ours, "--stray-byte", "0.3"}, {SAMPLE_HEX}, {identified, fixed("noise")}},
    };
    for (const auto& c : cases) {
        ScriptedBoard board(c.board_options);
        std::vector<std::string> arguments = {"--json", std::string("-c") + SCRIPTED_PORT, "-b115200"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const InProcessResult result = run_in_process(board, arguments);
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.out;
        std::vector<Json> pacing;
        for (std::size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
            const Json event = Json::parse(result.out.substr(start, end - start));
            if (event["event"] == "pacing") pacing.push_back(event);
        }
        EXPECT_EQ(pacing, c.pacing) << c.name;
    }
}

}  // namespace
}  // namespace vorla
