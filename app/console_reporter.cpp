/*
 * Turns the events of a run into console text. One-off messages get their stream from out() or
 * err(), which first wipe any progress line still on the screen, while the progress line itself
 * goes straight to console_.out through draw(). On a terminal, pass_started fills bar_, each page
 * event updates and redraws it, and pass_ended prints the finished line and empties it.
 * shown_width_ links the two paths: it tells how many characters must be blanked before anything
 * else is printed. Quiet mode drops replies and progress but keeps warnings, errors and results.
 */
#include "app/console_reporter.hpp"

#include <cstdio>
#include <string>

#include "app/progress_line.hpp"
#include "common/process.hpp"
#include "target/geometry.hpp"

namespace vorla {

namespace {

// The defaults are spelled out here as text: 19200 and 100ms repeat DEFAULT_BAUD_RATE and
// DEFAULT_RESET_WAIT_MS, so changing either constant means changing this text too.
constexpr const char* USAGE_TEXT =
    "* vorlaFlash Ver 0.1 (Jun 13 2009)\n"
    "Usage is\n"
    "  vorlaFlash.exe  [Options] hexfile.hex\n"
    "Options\n"
    "  -rp         ...  Read Flash.\n"
    "  -w          ...  Write Flash.\n"
    "  -v          ...  Verify Flash.\n"
    "  -r          ...  Boot.\n"
    "\n"
    "  -p<comPortNum>  ...  Select serial port number.\n"
    "  -b<BaudRate>    ...  Select baudrate(Default=19200).\n"
    "  -c<port>        ...  Select serial port (number or path; wins over -p).\n"
    "  -B              ...  Whole flash, bootloader area included.\n"
    "  -R<ms>          ...  Reset board by DTR/RTS first(Default=100ms).\n"
    "  -m<BaudRate>    ...  Monitor board after run(Default=run's baudrate).\n"
    "  -q              ...  Quiet: only errors and the results.\n"
    "  -l              ...  List the serial ports.\n"
    "  --version       ...  Show the version.\n"
    "  -g<port>        ...  Serve a page to flash from a browser(Default=free port).\n";

constexpr const char* NO_PORTS_FOUND = "No serial ports found.\n";
constexpr const char* READ_TIMEOUT_LINE = "rs232c TIMEOUT!\n";

}  // namespace

ConsoleReporter::ConsoleReporter(const Console& console, ConsoleStyle style) : console_(console), style_(style) {}

// A run that failed mid-pass leaves its progress line as it stood, ended.
ConsoleReporter::~ConsoleReporter() {
    // Writes to console_.out directly, because out() would erase the very line this keeps. The
    // width is still nonzero here only when a pass broke off before pass_ended and no other
    // message has wiped the line since.
    if (shown_width_ > 0) std::fputs("\n", console_.out);
}

void ConsoleReporter::usage() { std::fputs(USAGE_TEXT, out()); }

void ConsoleReporter::version() { std::fputs("vorlaFlash " VORLA_VERSION "\n", out()); }

void ConsoleReporter::ports_listed(const std::vector<PortEntry>& ports) {
    // The temporary string from describe_ports lives until the end of the full expression, so its
    // c_str() stays valid while fputs reads it.
    std::fputs(ports.empty() ? NO_PORTS_FOUND : describe_ports(ports).c_str(), out());
}

void ConsoleReporter::ignored_option(const std::string& argument) {
    std::fprintf(err(), "Warning: unknown option %s ignored\n", argument.c_str());
}

void ConsoleReporter::unsupported_record(int record_type) {
    std::fprintf(out(), "Unsupported ihex cmd=%x\n", record_type);
}

void ConsoleReporter::data_beyond_flash(std::uint64_t first_address) {
    // %04llx pads to four digits but never cuts: 0x800 shows as 0800, 0x10000 as 10000. The cast
    // matches the argument to %llx whatever type std::uint64_t is on the platform.
    std::fprintf(err(), "Warning: HEX data beyond the %d-byte flash ignored, first at %04llx\n", IMAGE_SIZE,
                 static_cast<unsigned long long>(first_address));
}

void ConsoleReporter::data_in_bootloader_area(int first_address, bool verify_only) {
    std::fprintf(err(), "Warning: HEX data at %04x and above lies in the bootloader area and is not %s\n",
                 first_address, verify_only ? "verified" : "written");
}

// A missing reply shows as the value -1: ffffffff, and the character 0xFF.
void ConsoleReporter::write_reply(std::optional<std::uint8_t> reply) {
    if (style_.quiet) return;
    // An int holds every byte value and -1 besides, so the hex part tells the two cases apart: a
    // reply of 0xFF prints ACK=ff, no reply prints ACK=ffffffff.
    const int value = reply ? *reply : -1;
    std::fprintf(out(), "ACK=%x(%c)\n", value, value);
}

// A pass on a terminal ends its own line.
void ConsoleReporter::verify_started() {
    // Without a terminal the last "Writing ... %04x" ended in a carriage return only; this newline
    // keeps the verify lines from landing on top of it.
    if (!style_.quiet && !style_.progress) std::fputs("\n", out());
}

void ConsoleReporter::verify_difference(int address, std::uint8_t written, std::uint8_t read) {
    // Printed in quiet mode too, once per differing byte. On a terminal it takes the progress
    // line's place until page_done draws that again.
    std::fprintf(out(), "Verify Error in %04x : write %02x != read %02x\n", address, written, read);
}

void ConsoleReporter::bytes_not_read(int first_address, int last_address) {
    std::fprintf(out(), "Verify Error in %04x-%04x : not read\n", first_address, last_address);
}

void ConsoleReporter::verify_result(int errors) {
    if (errors > 0) {
        std::fprintf(out(), "Verify Error. errors=%d\n", errors);
    } else {
        std::fputs("Verify Ok.\n", out());
    }
}

void ConsoleReporter::application_held_back() {
    std::fputs(
        "The chip stays in its bootloader: the application was not started and will not start until a flash "
        "verifies.\n",
        out());
}

void ConsoleReporter::application_not_started() {
    std::fputs("Application not started: the chip does not hold what the file says.\n", out());
}

// Without a terminal the read-back names each page before it is read, the
// write and verify passes after; on one, a pass's line follows every page.
void ConsoleReporter::pass_started(Pass pass, int pages) {
    if (style_.quiet) return;
    if (pass == Pass::read_back) std::fputs("Reading...\n", err());
    if (!style_.progress) return;
    // From here on a filled bar_ is what marks a pass shown in place. It stays empty in quiet mode
    // and without a terminal, so the page methods need to test nothing else.
    bar_ = PassProgress{pass, pages};
    pass_clock_ = std::chrono::steady_clock::now();
}

void ConsoleReporter::page_started(Pass pass, int address) {
    if (style_.quiet || pass != Pass::read_back) return;
    // Zero more done: the page about to be read is named, but counts only once page_done reports
    // it.
    if (bar_) return show_progress(address, 0);
    std::fprintf(out(), "%04x\r", address);
    std::fflush(console_.out);
}

void ConsoleReporter::page_done(Pass pass, int address) {
    if (style_.quiet) return;
    if (bar_) return show_progress(address, 1);
    // page_started has already named this page.
    if (pass == Pass::read_back) return;
    std::fprintf(out(), pass == Pass::write ? "Writing ... %04x\r" : "Verifying ... %04x\r", address);
    std::fflush(console_.out);
}

void ConsoleReporter::pass_ended(Pass, PassTime elapsed) {
    if (!bar_) return;
    bar_->seconds = std::chrono::duration<double>(elapsed).count();
    // Drawn while shown_width_ still holds the old line's width. Setting it to 0 afterwards makes
    // the finished line permanent: the next out() or err() finds nothing to wipe.
    draw(finished_line(*bar_) + "\n");
    bar_.reset();
    shown_width_ = 0;
}

// Needs a filled bar_, which both callers check.
void ConsoleReporter::show_progress(int address, int more_done) {
    bar_->address = address;
    bar_->done += more_done;
    bar_->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pass_clock_).count();
    const std::string line = progress_line(*bar_);
    draw(line);
    // Stored after drawing, since draw needs the width of the line being replaced.
    shown_width_ = line.size();
}

// Over the line shown, blanking what the new one does not cover: no
// terminal control sequences, which not every Windows console takes.
void ConsoleReporter::draw(const std::string& line) {
    // With 40 characters shown and a new line of 35, five spaces follow. The test comes before the
    // subtraction because the sizes are unsigned: 35 - 40 would wrap to a huge count.
    const std::string blank(shown_width_ > line.size() ? shown_width_ - line.size() : 0, ' ');
    std::fprintf(console_.out, "\r%s%s", line.c_str(), blank.c_str());
    std::fflush(console_.out);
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
    // The second carriage return puts the cursor back at the first column, where the caller's
    // message then starts.
    std::fprintf(console_.out, "\r%s\r", std::string(shown_width_, ' ').c_str());
    shown_width_ = 0;
}

void ConsoleReporter::read_result(int unread_pages, std::optional<std::uint16_t> foreign_first_word,
                                  const std::string& path, const std::optional<std::string>& partial, bool existed) {
    // The three findings are independent, so one read-back may print several of them or none.
    if (unread_pages > 0) std::fprintf(out(), "Read Error. pages not read=%d\n", unread_pages);
    if (foreign_first_word)
        std::fprintf(out(),
                     "Read Error. the answers were not the chip's flash (word 0 = %04x, not the bootloader jump): "
                     "the board may not be in its bootloader\n",
                     *foreign_first_word);
    // fputs rather than fprintf: the note is built from a path, and a percent sign in it must not
    // be taken as a format.
    if (partial) std::fputs(partial_note(path, *partial, existed).c_str(), out());
}

void ConsoleReporter::read_timed_out() { std::fputs(READ_TIMEOUT_LINE, out()); }

void ConsoleReporter::reply_disturbed(int address) {
    std::fprintf(out(),
                 "Line noise: a stray byte after every read of page %04x, and no two reads alike; its bytes are not "
                 "used\n",
                 address);
}

void ConsoleReporter::answered_only_after_the_first_frames(bool reset_asked) {
    std::fputs(reset_asked ? "Warning: the board answered only after its first frame went unanswered: it was still "
                             "starting after the reset; a longer -R wait gives it the time.\n"
                           : "Warning: the board answered only after its first frame went unanswered: a board with "
                             "the auto-reset circuit resets when the port opens; -R resets it and waits for its "
                             "bootloader.\n",
               err());
}

void ConsoleReporter::modem_lines_refused() {
    std::fputs("Warning: the port refuses DTR and RTS: no reset sent; reset the board by hand.\n", err());
}

void ConsoleReporter::monitor_started() {
    // Flushes what is buffered before the stream's mode is changed, so that earlier text does not
    // leave under the monitor's setting.
    std::fflush(out());
    write_untranslated(console_.out);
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

void ConsoleReporter::failure(const Fatal& fatal) {
    // The message goes to the stream the Fatal names and brings its own line end; the location
    // goes to the error stream in either case.
    std::fputs(fatal.what(), fatal.stream == Stream::out ? out() : err());
    if (!fatal.location.empty()) std::fputs(fatal.location.c_str(), err());
}

void ConsoleReporter::unexpected_failure(const char* what) { std::fprintf(err(), "Fatal: %s\n", what); }

}  // namespace vorla
