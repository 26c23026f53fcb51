#include "app/reporter.hpp"

#include <cstdio>

#include "common/process.hpp"
#include "target/geometry.hpp"

namespace vorla {

namespace {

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
    "  -m<BaudRate>    ...  Monitor board after run(Default=run's baudrate).\n";

constexpr const char* READ_TIMEOUT_LINE = "rs232c TIMEOUT!\n";

}  // namespace

void Reporter::usage() const { std::fputs(USAGE_TEXT, console_.out); }

void Reporter::ignored_option(const std::string& argument) const {
    std::fprintf(console_.err_in_order(), "Warning: unknown option %s ignored\n", argument.c_str());
}

void Reporter::unsupported_record(int record_type) const {
    std::fprintf(console_.out, "Unsupported ihex cmd=%x\n", record_type);
}

void Reporter::data_beyond_flash(std::uint32_t first_address) const {
    std::fprintf(console_.err_in_order(), "Warning: HEX data beyond the %d-byte flash ignored, first at %04x\n",
                 IMAGE_SIZE, static_cast<unsigned>(first_address));
}

void Reporter::data_in_bootloader_area(int first_address, bool verify_only) const {
    std::fprintf(console_.err_in_order(),
                 "Warning: HEX data at %04x and above lies in the bootloader area and is not %s\n", first_address,
                 verify_only ? "verified" : "written");
}

// A missing reply shows as the value -1: ffffffff, and the character 0xFF.
void Reporter::write_reply(std::optional<std::uint8_t> reply) const {
    const int value = reply ? *reply : -1;
    std::fprintf(console_.out, "ACK=%x(%c)\n", value, value);
}

void Reporter::page_written(int address) const {
    std::fprintf(console_.out, "Writing ... %04x\r", address);
    std::fflush(console_.out);
}

void Reporter::verify_started() const { std::fputs("\n", console_.out); }

void Reporter::verify_difference(int address, std::uint8_t written, std::uint8_t read) const {
    std::fprintf(console_.out, "Verify Error in %04x : write %02x != read %02x\n", address, written, read);
}

void Reporter::bytes_not_read(int first_address, int last_address) const {
    std::fprintf(console_.out, "Verify Error in %04x-%04x : not read\n", first_address, last_address);
}

void Reporter::page_verified(int address) const {
    std::fprintf(console_.out, "Verifying ... %04x\r", address);
    std::fflush(console_.out);
}

void Reporter::verify_result(int errors) const {
    if (errors > 0) {
        std::fprintf(console_.out, "Verify Error. errors=%d\n", errors);
    } else {
        std::fputs("Verify Ok.\n", console_.out);
    }
}

void Reporter::application_held_back() const {
    std::fputs(
        "The chip stays in its bootloader: the application was not started and will not start until a flash "
        "verifies.\n",
        console_.out);
}

void Reporter::application_not_started() const {
    std::fputs("Application not started: the chip does not hold what the file says.\n", console_.out);
}

void Reporter::reading_started() const { std::fputs("Reading...\n", console_.err_in_order()); }

void Reporter::reading_page(int address) const {
    std::fprintf(console_.out, "%04x\r", address);
    std::fflush(console_.out);
}

void Reporter::read_result(int unread_pages, std::optional<std::uint16_t> foreign_first_word, const std::string& path,
                           const std::optional<std::string>& partial, bool existed) const {
    if (unread_pages > 0) std::fprintf(console_.out, "Read Error. pages not read=%d\n", unread_pages);
    if (foreign_first_word)
        std::fprintf(console_.out,
                     "Read Error. the answers were not the chip's flash (word 0 = %04x, not the bootloader jump): "
                     "the board may not be in its bootloader\n",
                     *foreign_first_word);
    if (partial) std::fputs(partial_note(path, *partial, existed).c_str(), console_.out);
}

void Reporter::read_timed_out() const { std::fputs(READ_TIMEOUT_LINE, console_.out); }

void Reporter::reply_disturbed(int address) const {
    std::fprintf(console_.out,
                 "Line noise: a stray byte after every read of page %04x, and no two reads alike; its bytes are not "
                 "used\n",
                 address);
}

void Reporter::answered_only_after_the_first_frames(bool reset_asked) const {
    std::fputs(reset_asked ? "Warning: the board answered only after its first frame went unanswered: it was still "
                             "starting after the reset; a longer -R wait gives it the time.\n"
                           : "Warning: the board answered only after its first frame went unanswered: a board with "
                             "the auto-reset circuit resets when the port opens; -R resets it and waits for its "
                             "bootloader.\n",
               console_.err_in_order());
}

void Reporter::modem_lines_refused() const {
    std::fputs("Warning: the port refuses DTR and RTS: no reset sent; reset the board by hand.\n",
               console_.err_in_order());
}

void Reporter::monitor_started() const {
    std::fflush(console_.out);
    write_untranslated(console_.out);
}

void Reporter::monitored(std::span<const std::uint8_t> bytes) const {
    std::fwrite(bytes.data(), 1, bytes.size(), console_.out);
    std::fflush(console_.out);
}

void Reporter::failure(const Fatal& fatal) const {
    std::fputs(fatal.what(), fatal.stream == Stream::out ? console_.out : console_.err_in_order());
}

void Reporter::unexpected_failure(const char* what) const {
    std::fprintf(console_.err_in_order(), "Fatal: %s\n", what);
}

std::string partial_note(const std::string& path, const std::string& partial, bool existed) {
    return format_text("%s %s; what was read is in %s\n", path.c_str(), kept_file_state(existed), partial.c_str());
}

std::string no_answer_message(int frames) {
    return format_text(
        "Fatal: no answer from the board: not a byte came back for the first %d frames.\n"
        "Check the port (-c, -p), the rate (-b, the bootloader's own), that the board is in its bootloader, and -R "
        "for a board with the auto-reset circuit.\n",
        frames);
}

const char* kept_file_state(bool existed) { return existed ? "was left as it was" : "was not written"; }

}  // namespace vorla
