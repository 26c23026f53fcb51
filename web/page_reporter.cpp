#include "web/page_reporter.hpp"

#include <nlohmann/json.hpp>

#include "web/session.hpp"

namespace vorla::web {

namespace {

struct Level {
    const char* operator()(const OptionIgnored&) const { return "warning"; }
    const char* operator()(const RecordUnsupported&) const { return "warning"; }
    const char* operator()(const BootloaderAreaDiffers&) const { return "error"; }
    const char* operator()(const AnsweredLate&) const { return "warning"; }
    const char* operator()(const ModemLinesRefused&) const { return "warning"; }
    const char* operator()(const VerifyDifference&) const { return "error"; }
    const char* operator()(const BytesNotRead&) const { return "error"; }
    const char* operator()(const ReadTimedOut&) const { return "error"; }
    const char* operator()(const ReplyDisturbed&) const { return "error"; }
    const char* operator()(const ApplicationHeldBack&) const { return "error"; }
    const char* operator()(const ApplicationNotStarted&) const { return "error"; }
    const char* operator()(const RunFailed&) const { return "error"; }
    const char* operator()(const UnexpectedFailure&) const { return "error"; }
    const char* operator()(const VerifyResult& result) const { return result.errors > 0 ? "error" : ""; }
    const char* operator()(const ReadResult& result) const {
        return result.unread_pages > 0 || result.foreign_first_word ? "error" : "";
    }
    // The rest tells what was done.
    template <typename Other>
    const char* operator()(const Other&) const {
        return "";
    }
};

}  // namespace

const char* level_of(const Event& event) { return std::visit(Level{}, event); }

const SettingNames PAGE_CONTROLS{
    .port = "the port (the Port field)",
    .rate = "the rate (the Rate field: the bootloader's own)",
    .reset = "\"Reset the board by DTR/RTS first\"",
    // The page's reset waits as long as -R does by default: it has no
    // field for the wait.
    .longer_reset_wait = "it answered in the end, and the run went on",
};

PageReporter::PageReporter(Session& session, const std::filesystem::path& folder, ShownFile upload)
    : session_(session), folder_((folder / "").string()), upload_(std::move(upload)) {}

std::string PageReporter::shown_name(const std::string& path) const {
    if (!upload_.path.empty() && path == upload_.path.string()) return upload_.shown_as;
    return path.starts_with(folder_) ? path.substr(folder_.size()) : path;
}

Failure PageReporter::shown_failure(Failure failure) const {
    failure.file = shown_name(failure.file);
    failure.partial = shown_name(failure.partial);
    return failure;
}

void PageReporter::report(const Event& event) {
    // The board's bytes go to the monitor pane, not to the log.
    if (std::holds_alternative<MonitorStarted>(event)) return session_.watching_began();
    Event shown = event;
    if (auto* failed = std::get_if<RunFailed>(&shown)) failed->failure = shown_failure(failed->failure);
    if (auto* read = std::get_if<ReadResult>(&shown)) {
        read->path = shown_name(read->path);
        if (read->partial) read->partial = shown_name(*read->partial);
    }
    show_lines(shown);
    show_progress(shown);
}

// One text event per stream the lines go to, in their order, as a UTF-8
// terminal shows them: a byte that is not UTF-8 (the 0xFF of a missing
// acknowledge) becomes U+FFFD when the event is stored.
void PageReporter::show_lines(const Event& event) {
    const char* level = level_of(event);
    const std::vector<ConsoleLine> lines = console_lines(event, PAGE_CONTROLS);
    for (std::size_t first = 0; first < lines.size();) {
        std::string text;
        std::size_t next = first;
        for (; next < lines.size() && lines[next].stream == lines[first].stream; ++next) text += lines[next].text;
        session_.add_event({{"type", "text"}, {"text", text}, {"level", level}});
        first = next;
    }
}

void PageReporter::show_progress(const Event& event) {
    if (const auto* started = std::get_if<PassStarted>(&event))
        session_.add_event({{"type", "pass"}, {"pass", pass_name(started->pass)}, {"pages", started->pages}});
    if (const auto* page = std::get_if<PageDone>(&event))
        session_.add_event({{"type", "page"}, {"pass", pass_name(page->pass)}, {"address", page->address}});
    if (const auto* ended = std::get_if<PassEnded>(&event))
        session_.add_event({{"type", "pass_end"}, {"pass", pass_name(ended->pass)}});
}

bool PageReporter::monitored(std::span<const std::uint8_t> bytes) {
    session_.board_sent(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
}

MonitorInput PageReporter::monitor_input() {
    MonitorInput input;
    input.from_standard_input = false;
    input.bytes = session_.take_board_input(input.stop);
    return input;
}

}  // namespace vorla::web
