// The page face on its own: each event's lines are the console's words,
// marked by the event's kind, and the run's files are named without the
// session's folder.
#include "web/page_reporter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace
}  // namespace vorla::web
