#include "app/console_reporter.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/console_text.hpp"
#include "app/progress_line.hpp"
#include "common/process.hpp"

namespace vorla {

namespace {

// What -q leaves out: the passes' progress and the board's acknowledges.
bool is_progress(const Event& event) {
    return std::holds_alternative<PassStarted>(event) || std::holds_alternative<PageStarted>(event) ||
           std::holds_alternative<PageDone>(event) || std::holds_alternative<WriteReply>(event) ||
           std::holds_alternative<VerifyStarted>(event);
}

// Lines a user must see as they come: the pages, which end in '\r'.
bool is_page_line(const Event& event) {
    return std::holds_alternative<PageStarted>(event) || std::holds_alternative<PageDone>(event);
}

}  // namespace

ConsoleReporter::ConsoleReporter(const Console& console, ConsoleStyle style) : console_(console), style_(style) {}

// A run that failed mid-pass leaves its progress line as it stood, ended.
ConsoleReporter::~ConsoleReporter() {
    // Writes to console_.out directly, because out() would erase the very line this keeps. The
    // width is still nonzero here only when a pass broke off before pass_ended and no other
    // message has wiped the line since.
    if (shown_width_ > 0) std::fputs("\n", console_.out);
}

void ConsoleReporter::report(const Event& event) {
    if (style_.quiet && is_progress(event)) return;
    if (std::holds_alternative<MonitorStarted>(event)) {
        std::fflush(out());
        write_untranslated(console_.out);
        return;
    }
    if (drawn(event)) return;
    print(event);
    if (is_page_line(event)) std::fflush(console_.out);
}

void ConsoleReporter::print(const Event& event) {
    for (const ConsoleLine& line : console_lines(event))
        std::fputs(line.text.c_str(), line.stream == Stream::out ? out() : err());
}

// On a terminal a pass's line follows every page, and a pass on a terminal
// ends its own line.
bool ConsoleReporter::drawn(const Event& event) {
    if (!style_.progress) return false;
    if (const auto* started = std::get_if<PassStarted>(&event)) {
        print(event);
        bar_ = PassProgress{started->pass, started->pages};
        pass_clock_ = std::chrono::steady_clock::now();
        return true;
    }
    if (const auto* page = std::get_if<PageStarted>(&event)) {
        if (bar_ && page->pass == Pass::read_back) show_progress(page->address, 0);
        return true;
    }
    if (const auto* page = std::get_if<PageDone>(&event)) {
        if (bar_) show_progress(page->address, 1);
        return true;
    }
    if (const auto* ended = std::get_if<PassEnded>(&event)) {
        if (!bar_) return true;
        bar_->seconds = std::chrono::duration<double>(ended->elapsed).count();
        draw(finished_line(*bar_, terminal_columns(console_.out)) + "\n");
        bar_.reset();
        shown_width_ = 0;
        return true;
    }
    return std::holds_alternative<VerifyStarted>(event);
}

void ConsoleReporter::show_progress(int address, int more_done) {
    bar_->address = address;
    bar_->done += more_done;
    bar_->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_clock_).count();
    // Asked at every update, so that the line follows a resize.
    const std::string line = progress_line(*bar_, terminal_columns(console_.out));
    draw(line);
    shown_width_ = line.size();
}

// Over the line shown, blanking what the new one does not cover: no
// terminal control sequences, which not every Windows console takes. The
// blanks stop short of the terminal's last column, as the line does.
void ConsoleReporter::draw(const std::string& line) {
    const std::size_t cover = std::min(shown_width_, blank_room());
    const std::string blank(cover > line.size() ? cover - line.size() : 0, ' ');
    std::fprintf(console_.out, "\r%s%s", line.c_str(), blank.c_str());
    std::fflush(console_.out);
}

// Columns a line may take on the terminal now: one less than its width.
std::size_t ConsoleReporter::blank_room() const {
    const int columns = terminal_columns(console_.out);
    return columns > 1 ? static_cast<std::size_t>(columns - 1) : shown_width_;
}

std::FILE* ConsoleReporter::out() {
    clear_progress();
    return console_.out;
}

std::FILE* ConsoleReporter::err() {
    clear_progress();
    return console_.err_in_order();
}

// A line of its own goes where the progress line was; the next page draws
// it again below.
void ConsoleReporter::clear_progress() {
    if (shown_width_ == 0) return;
    std::fprintf(console_.out, "\r%s\r", std::string(std::min(shown_width_, blank_room()), ' ').c_str());
    shown_width_ = 0;
}

// A pipe whose reader went away takes nothing more.
bool ConsoleReporter::monitored(std::span<const std::uint8_t> bytes) {
    // The flush below runs even after a short write, and shows the board's bytes as they come
    // although standard output is buffered. Either failure returns false, which ends
    // monitor_line's loop.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), console_.out) == bytes.size();
    return std::fflush(console_.out) == 0 && written;
}

// What the user types or pipes into the tool goes to the board.
MonitorInput ConsoleReporter::monitor_input() { return {}; }

}  // namespace vorla
