// The page face on its own: each event's lines are the console's words,
// marked by the event's kind, with the page's own names for the settings its
// hints point to, and the run's files are named without the session's
// folder, the upload by the user's name.
#include "web/page_reporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "web/page.hpp"
#include "web/session.hpp"

namespace vorla::web {
namespace {

TEST(PageFace, LevelComesFromTheEventsKind) {
    const struct {
        Event event;
        const char* level;
    } cases[] = {
        {VerifyResult{0}, ""},
        {VerifyResult{3}, "error"},
        {VerifyDifference{0x42, 0x0C, 0x0D}, "error"},
        {ReadResult{0, std::nullopt, "out.hex", std::nullopt, false}, ""},
        {ReadResult{1, std::nullopt, "out.hex", "out.hex.partial", true}, "error"},
        {ReadResult{0, 0x3D54, "out.hex", "out.hex.partial", true}, "error"},
        {PassStarted{Pass::read_back, 54}, ""},
        {OptionIgnored{"-x"}, "warning"},
        {AnsweredLate{true}, "warning"},
        {ApplicationHeldBack{}, "error"},
        {RunFailed{Failure{FailureKind::port_lost}, 1}, "error"},
        {RunFailed{Failure{FailureKind::interrupted_before_first_page}, 130}, "error"},
        // Lines whose first words once decided: these two began with none
        // of the words taken for a failure, and showed as plain lines.
        {RunFailed{Failure{FailureKind::start_without_application}, 1}, "error"},
        {RunFailed{Failure{FailureKind::hex_record_length}, 1}, "error"},
        {UnexpectedFailure{"std::bad_alloc"}, "error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(level_of(c.event), c.level) << event_name(c.event);
}

TEST(PageFace, LinesAreTheConsolesWithoutTheSessionsFolder) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "page-face-test";
    Session session(folder);
    PageReporter face(session, folder);
    Failure failure{.kind = FailureKind::hex_record_checksum, .file = (folder / "app.hex").string(), .line = 2};
    failure.text = ":00000001FE";
    face.report(RunFailed{failure, 1});
    const nlohmann::json events = nlohmann::json::parse(session.events_since(0))["events"];
    ASSERT_EQ(events.size(), 2u) << events;
    EXPECT_EQ(events[0]["text"], "HEX RECORD Checksum Error!\n");
    EXPECT_EQ(events[1]["text"], "app.hex:2: \":00000001FE\"\n");
    for (const auto& event : events) EXPECT_EQ(event["level"], "error") << event;
}

// The lines read as on a UTF-8 terminal: a name in UTF-8 as it is written,
// a byte that is none as U+FFFD.
TEST(PageFace, LinesReadAsOnATerminal) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "page-face-test";
    Session session(folder);
    PageReporter face(session, folder);
    face.report(RunFailed{Failure{.kind = FailureKind::port_lost, .port = "/dev/ttyé"}, 1});
    face.report(WriteReply{std::nullopt});
    const nlohmann::json events = nlohmann::json::parse(session.events_since(0))["events"];
    ASSERT_EQ(events.size(), 2u) << events;
    EXPECT_EQ(events[0]["text"], "Fatal: COM port lost (/dev/ttyé:).\n");
    EXPECT_EQ(events[1]["text"], "ACK=ffffffff(\xEF\xBF\xBD)\n");
}

// The text of the events a face gave, joined.
std::string shown_text(const Session& session) {
    std::string text;
    const nlohmann::json events = nlohmann::json::parse(session.events_since(0))["events"];
    for (const auto& event : events)
        if (event["type"] == "text") text += event["text"].get<std::string>();
    return text;
}

// Every hint that sends the user to a setting: on the console it names the
// option (-c, -p, -b, -R), which the page has not; the page names its own
// field or checkbox instead, each one the page has, and says the rest as
// the console does.
TEST(PageFace, HintsNameThePagesOwnControls) {
    const Event hinted[] = {
        RunFailed{Failure{.kind = FailureKind::no_answer, .frames = 3}, 1},
        RunFailed{Failure{FailureKind::start_not_answered}, 1},
        RunFailed{Failure{.kind = FailureKind::not_the_bootloader_at_write, .bytes = {'h', 'i'}}, 1},
        RunFailed{Failure{.kind = FailureKind::not_the_bootloader_at_start, .bytes = {'o'}}, 1},
        AnsweredLate{true},
        AnsweredLate{false},
    };
    const std::regex console_option(R"((^|[ (])-[cpbR]\b)");
    const std::string page_html = PAGE_HTML;
    const std::string folder = std::filesystem::temp_directory_path() / "page-face-test";
    for (const Event& event : hinted) {
        SCOPED_TRACE(event_name(event));
        std::string console_text;
        for (const ConsoleLine& line : console_lines(event)) console_text += line.text;
        Session session(folder);
        PageReporter face(session, folder);
        face.report(event);
        const std::string page_text = shown_text(session);
        EXPECT_TRUE(std::regex_search(console_text, console_option)) << console_text;
        EXPECT_FALSE(std::regex_search(page_text, console_option)) << page_text;
        // The same message, the same number of lines.
        EXPECT_EQ(std::count(page_text.begin(), page_text.end(), '\n'),
                  std::count(console_text.begin(), console_text.end(), '\n'));
        EXPECT_EQ(page_text.substr(0, 40), console_text.substr(0, 40));
    }
    // What the hints call them is what the page's labels say.
    for (const char* label : {">Port</label>", ">Rate (Bd)</label>", ">Reset the board by DTR/RTS first</label>"})
        EXPECT_NE(page_html.find(label), std::string::npos) << label;
    EXPECT_NE(std::string(PAGE_CONTROLS.port).find("Port field"), std::string::npos);
    EXPECT_NE(std::string(PAGE_CONTROLS.rate).find("Rate field"), std::string::npos);
    EXPECT_EQ(std::string(PAGE_CONTROLS.reset), "\"Reset the board by DTR/RTS first\"");
}

// Waits for the session's run to end; its events' text.
std::string text_at_the_end(const Session& session) {
    for (int i = 0; i < 500 && session.events_since(0).find(R"("type":"end")") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return shown_text(session);
}

// The upload is named by the user's name wherever the run names the file,
// and nowhere else: a port called like the tool's own name for the upload
// keeps its name.
TEST(PageFace, TheUploadGoesByTheUsersName) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "page-face-upload-test";
    std::filesystem::create_directories(folder);
    const struct {
        const char* upload;
        const char* shown;
    } cases[] = {
        {":00000001FE\n", "blink (1).hex:1: \":00000001FE\"\n"},
        {":0200000000C03E\n:00000001FF\n", "Can't Open COM Port (./upload.hex:).\n"},
    };
    for (const auto& c : cases) {
        Session session(folder);
        ASSERT_TRUE(session.start(Job::flash, JobSettings{.port = "./upload.hex"}, c.upload, "blink (1).hex"));
        const std::string text = text_at_the_end(session);
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vorla::web
