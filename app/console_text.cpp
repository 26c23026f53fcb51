#include "app/console_text.hpp"

#include <cctype>

#include "link/serial_port.hpp"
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
    "  -P              ...  Fixed pauses between frames, even for our bootloader.\n"
    "  -R<ms>          ...  Reset board by DTR/RTS first(Default=100ms).\n"
    "  -m<BaudRate>    ...  Monitor board after run(Default=run's baudrate).\n"
    "  -q              ...  Quiet: only errors and the results.\n"
    "  -l              ...  List the serial ports.\n"
    "  --version       ...  Show the version.\n"
    "  -g<port>        ...  Serve a page to flash from a browser(Default=free port).\n";

constexpr const char* NO_PORTS_FOUND = "No serial ports found.\n";
std::string check_the_link(const SettingNames& names) {
    return format_text(
        "Check %s, %s, that the board is in its bootloader, and %s for a board with the auto-reset circuit.\n",
        names.port, names.rate, names.reset);
}
std::string reset_into_the_bootloader(const SettingNames& names) {
    return format_text(
        "Reset the board into its bootloader (%s for a board with the auto-reset circuit, or its reset button just "
        "before the run) and run again.\n",
        names.reset);
}
constexpr const char* READ_TIMEOUT_LINE = "rs232c TIMEOUT!\n";

std::vector<ConsoleLine> out(std::string text) { return {{Stream::out, std::move(text)}}; }
std::vector<ConsoleLine> err(std::string text) { return {{Stream::err, std::move(text)}}; }

// The line that tells where what was read went, when the named file was
// kept.
std::string partial_note(const std::string& path, const std::string& partial, bool existed) {
    return format_text("%s %s; what was read is in %s\n", path.c_str(), kept_file_state(existed), partial.c_str());
}

std::string read_result_text(const ReadResult& result) {
    std::string text;
    if (result.unread_pages > 0) text += format_text("Read Error. pages not read=%d\n", result.unread_pages);
    if (result.foreign_first_word)
        text += format_text(
            "Read Error. the answers were not the chip's flash (word 0 = %04x, not the bootloader jump): the board "
            "may not be in its bootloader\n",
            *result.foreign_first_word);
    if (result.partial) text += partial_note(result.path, *result.partial, result.existed);
    return text;
}

// A missing reply shows as the value -1: ffffffff, and the character 0xFF.
std::string write_reply_text(const WriteReply& reply) {
    const int value = reply.reply ? *reply.reply : -1;
    return format_text("ACK=%x(%c)\n", value, value);
}

std::vector<ConsoleLine> failure_lines(const Failure& failure, const SettingNames& names) {
    std::vector<ConsoleLine> lines{{console_stream(failure), console_message(failure, names)}};
    if (std::string location = console_location(failure); !location.empty())
        lines.push_back({Stream::err, std::move(location)});
    return lines;
}

// Without a terminal the read-back names each page before it is read, the
// write and verify passes after.
std::vector<ConsoleLine> lines_of(const PassStarted& started) {
    return started.pass == Pass::read_back ? err("Reading...\n") : std::vector<ConsoleLine>{};
}

std::vector<ConsoleLine> lines_of(const PageStarted& page) {
    return page.pass == Pass::read_back ? out(format_text("%04x\r", page.address)) : std::vector<ConsoleLine>{};
}

std::vector<ConsoleLine> lines_of(const PageDone& page) {
    switch (page.pass) {
        case Pass::write:
            return out(format_text("Writing ... %04x\r", page.address));
        case Pass::verify:
            return out(format_text("Verifying ... %04x\r", page.address));
        case Pass::read_back:
            break;
    }
    return {};
}

std::vector<ConsoleLine> lines_of(const UsageShown&) { return out(USAGE_TEXT); }
std::vector<ConsoleLine> lines_of(const VersionShown&) { return out("vorlaFlash " VORLA_VERSION "\n"); }
std::vector<ConsoleLine> lines_of(const PortsListed& listed) {
    return out(listed.ports.empty() ? NO_PORTS_FOUND : describe_ports(listed.ports));
}
std::vector<ConsoleLine> lines_of(const OptionIgnored& ignored) {
    return err(format_text("Warning: unknown option %s ignored\n", ignored.argument.c_str()));
}
std::vector<ConsoleLine> lines_of(const RecordUnsupported& record) {
    return out(format_text("Unsupported ihex cmd=%x\n", record.record_type));
}
std::vector<ConsoleLine> lines_of(const PassEnded&) { return {}; }
// The console's lines stay those scripts have always seen: the pacing is
// told in the JSON lines.
std::vector<ConsoleLine> lines_of(const PacingChosen&) { return {}; }
std::vector<ConsoleLine> lines_of(const WriteReply& reply) { return out(write_reply_text(reply)); }
std::vector<ConsoleLine> lines_of(const VerifyStarted&) { return out("\n"); }
std::vector<ConsoleLine> lines_of(const VerifyDifference& difference) {
    return out(format_text("Verify Error in %04x : write %02x != read %02x\n", difference.address, difference.written,
                           difference.read));
}
std::vector<ConsoleLine> lines_of(const BytesNotRead& bytes) {
    return out(format_text("Verify Error in %04x-%04x : not read\n", bytes.first_address, bytes.last_address));
}
std::vector<ConsoleLine> lines_of(const ReadTimedOut&) { return out(READ_TIMEOUT_LINE); }
std::vector<ConsoleLine> lines_of(const ReplyDisturbed& disturbed) {
    return out(format_text(
        "Line noise: a stray byte after every read of page %04x, and no two reads alike; its bytes are not used\n",
        disturbed.address));
}
std::vector<ConsoleLine> lines_of(const VerifyResult& result) {
    return out(result.errors > 0 ? format_text("Verify Error. errors=%d\n", result.errors) : "Verify Ok.\n");
}
std::vector<ConsoleLine> lines_of(const BootloaderAreaDiffers& differs) {
    return out(format_text(
        "The chip's bootloader area differs from the file from page %04x on: that area is never written (a file "
        "made for another bootloader?)\n",
        differs.page));
}
std::vector<ConsoleLine> lines_of(const ChipAlreadyHeld&) {
    return out("The chip already held every page of the file: nothing was written.\n");
}
std::vector<ConsoleLine> lines_of(const ApplicationHeldBack& held) {
    if (!held.slot_erased)
        return out(
            "The application's jump was held back, but the slot did not read back erased: what the chip starts is "
            "not known; flash again.\n");
    return out(
        "The chip stays in its bootloader: the application was not started and will not start until a flash "
        "verifies.\n");
}
std::vector<ConsoleLine> lines_of(const ApplicationNotStarted&) {
    return out("Application not started: the chip does not hold what the file says.\n");
}
std::vector<ConsoleLine> lines_of(const ReadResult& result) {
    std::string text = read_result_text(result);
    return text.empty() ? std::vector<ConsoleLine>{} : out(std::move(text));
}
std::vector<ConsoleLine> lines_of(const AnsweredLate& late, const SettingNames& names) {
    if (late.reset_asked)
        return err(format_text(
            "Warning: the board answered only after its first frame went unanswered: it was still starting after "
            "the reset; %s.\n",
            names.longer_reset_wait));
    return err(format_text(
        "Warning: the board answered only after its first frame went unanswered: a board with the auto-reset "
        "circuit resets when the port opens; %s resets it and waits for its bootloader.\n",
        names.reset));
}
std::vector<ConsoleLine> lines_of(const ModemLinesRefused&) {
    return err("Warning: the port refuses DTR and RTS: no reset sent; reset the board by hand.\n");
}
std::vector<ConsoleLine> lines_of(const MonitorStarted&) { return {}; }
std::vector<ConsoleLine> lines_of(const RunFailed& failed, const SettingNames& names) {
    return failure_lines(failed.failure, names);
}
std::vector<ConsoleLine> lines_of(const UnexpectedFailure& failure) {
    return err(format_text("Fatal: %s\n", failure.what.c_str()));
}

// Bytes as hex and, between quotes, as the text they may be.
std::string shown_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string hex;
    std::string text;
    for (const std::uint8_t byte : bytes) {
        hex += format_text("%s%02x", hex.empty() ? "" : " ", byte);
        text += std::isprint(byte) != 0 ? static_cast<char>(byte) : '.';
    }
    return hex + " (\"" + text + "\")";
}

// A board that answered `what` with text where a bootloader sends one byte.
std::string not_the_bootloader(const char* what, const Failure& failure, const SettingNames& names) {
    return format_text(
               "Fatal: the board seems to be running its application, not its bootloader: it answered %s with %s, "
               "which no bootloader sends.\n",
               what, shown_bytes(failure.bytes).c_str()) +
           reset_into_the_bootloader(names);
}

// A message naming one file.
std::string about_file(const char* format, const Failure& failure) { return format_text(format, failure.file.c_str()); }

// Interrupted at a page of a read-back, with what became of its file.
std::string about_backup(const char* what, const Failure& failure) {
    return format_text("Interrupted %s page %04x: %s %s.\n", what, failure.address, failure.file.c_str(),
                       kept_file_state(failure.existed));
}

// What a job's option does with the file, for the refusal of two at once.
const char* what_the_job_does(const std::string& option) {
    if (option == "-w") return "writes the file to the chip";
    if (option == "-v") return "only compares the file with the chip";
    return "reads the flash into the file";
}

std::string failure_message(const Failure& failure, const SettingNames& names) {
    const char* option = failure.option.c_str();
    switch (failure.kind) {
        case FailureKind::unknown_boot_option:
            return format_text(
                "Fatal: unknown option %s (-r starts the application; -rp, -re or -rf read the flash back)\n", option);
        case FailureKind::read_back_without_file:
            return format_text("Fatal: %s needs a file name to read the flash into\n", option);
        case FailureKind::rate_not_a_number:
            return format_text("Fatal: %s: the rate must be a whole number of Bd (as -%c115200)\n", option,
                               failure.option.at(1));
        case FailureKind::reset_wait_out_of_range:
            return format_text("Fatal: %s: the wait after the reset must be a whole number of ms from 0 to %d\n",
                               option, failure.limit);
        case FailureKind::serve_port_not_a_number:
            return format_text("Fatal: %s is not a port number (0 to %d)\n", option, failure.limit);
        case FailureKind::option_after_file:
            return format_text("Fatal: %s comes after the file name %s: put the options first, and name one file\n",
                               option, failure.file.c_str());
        case FailureKind::port_not_glued:
            return format_text("Fatal: %s needs its port glued to it, with no space: %s%s\n", option, option,
                               example_port_text());
        case FailureKind::two_jobs:
            return format_text("Fatal: %s and %s ask for two jobs: %s %s, %s %s; give one\n", option,
                               failure.text.c_str(), option, what_the_job_does(failure.option), failure.text.c_str(),
                               what_the_job_does(failure.text));
        case FailureKind::page_takes_no_argument:
            return format_text(
                "Fatal: -g serves the page, which is given its file and its job in the browser: %s would not be used\n",
                option);
        case FailureKind::file_not_opened:
            return about_file("Fatal: can't open file:%s\n", failure);
        case FailureKind::file_not_read:
            return about_file("Fatal: can't read file:%s\n", failure);
        case FailureKind::not_a_hex_file:
            return about_file("Fatal: not an Intel HEX file:%s\n", failure);
        case FailureKind::hex_end_record_missing:
            return about_file("Fatal: HEX file has no end record (cut short?):%s\n", failure);
        case FailureKind::hex_record_length:
            return "HEX RECORD Length Error!\n";
        case FailureKind::hex_record_checksum:
            return "HEX RECORD Checksum Error!\n";
        // A line holds one record and nothing else: whatever stands beside
        // it may be a record (two lines run together, one indented) that
        // would otherwise be lost without a word.
        case FailureKind::hex_text_before_record:
            return "HEX RECORD Format Error! (text before its ':')\n";
        case FailureKind::hex_text_after_record:
            return "HEX RECORD Format Error! (text after its checksum)\n";
        // Data after the end record is no part of what the linker wrote.
        case FailureKind::hex_record_after_end:
            return "HEX RECORD Format Error! (record after the end record)\n";
        // A NUL ended a line's text once, as it ends a C string, and hid the
        // record behind it; no control byte (but the tab) belongs in a text
        // file.
        case FailureKind::hex_control_byte:
            return "HEX RECORD Format Error! (a NUL or other control byte)\n";
        // "%x" would take " 7", "+7" and the 3 of "3G" as a byte: a damaged
        // record could pass on a checksum that matches by chance.
        case FailureKind::hex_not_hex_digit:
            return "HEX RECORD Format Error! (a character in its record that is no hex digit)\n";
        case FailureKind::file_is_a_device:
            return about_file("Fatal: a device, not a HEX file:%s\n", failure);
        case FailureKind::hex_no_data:
            return about_file("Fatal: HEX file holds no data for this flash:%s\n", failure);
        case FailureKind::reset_vector_not_rjmp:
            return format_text("Fatal: reset vector error!(not rjmp) [%x]\n", failure.word);
        case FailureKind::reset_vector_erased:
            return "Fatal: the application's reset vector is erased: it would never start\n";
        case FailureKind::application_too_big:
            return format_text(
                "Fatal: application too big for the space below the bootloader: data at %04x is where "
                "its reset jump%s goes\n",
                failure.address, failure.address < APP_VECTOR_SLOT ? "'s check" : "");
        case FailureKind::half_reset_jump:
            return format_text("Fatal: half a reset jump: the file gives byte %04x but not %04x\n", failure.address,
                               failure.address ^ 1);
        case FailureKind::hex_data_beyond_flash:
            return format_text(
                "Fatal: HEX data beyond the %d-byte flash, first at %s (EEPROM data? objcopy -R .eeprom leaves it "
                "out):%s\n",
                IMAGE_SIZE, failure.text.c_str(), failure.file.c_str());
        case FailureKind::file_not_created:
            return about_file("Fatal: can't create file:%s\n", failure);
        case FailureKind::file_not_written:
            return about_file("Fatal: can't write file:%s\n", failure);
        case FailureKind::port_not_opened:
            return format_text("Can't Open COM Port (%s:).\n", failure.port.c_str()) +
                   open_failure_notes(failure.reason);
        case FailureKind::port_lost:
            return format_text("Fatal: COM port lost (%s:).\n", failure.port.c_str());
        case FailureKind::rate_refused:
            return format_text("Can't set COM Port (%s:) to %d Bd.\n", failure.port.c_str(), failure.rate);
        case FailureKind::no_answer:
            return format_text("Fatal: no answer from the board: not a byte came back for the first %d frames.\n",
                               failure.frames) +
                   check_the_link(names);
        case FailureKind::went_quiet:
            return format_text(
                       "Fatal: the board stopped answering: not a byte came back for %d frames in a row after it had "
                       "answered.\n"
                       "Check the cable and the board's power, and that nothing reset the board or took the port; "
                       "then run again.\n",
                       failure.frames) +
                   (failure.written ? "Pages were sent to be written before it stopped: flash again.\n" : "");
        case FailureKind::not_the_bootloader_at_write:
            return not_the_bootloader("a write", failure, names);
        case FailureKind::not_the_bootloader_at_start:
            return not_the_bootloader("the run command", failure, names);
        case FailureKind::not_the_bootloader_at_verify:
            return not_the_bootloader("the read of page 0000", failure, names);
        case FailureKind::start_not_answered:
            return std::string(
                       "Start Error. the board did not answer the run command: the application was not started, as "
                       "far as the tool can tell.\n") +
                   check_the_link(names);
        case FailureKind::start_without_application:
            return "Start Error. the bootloader has no application to start (no jump at 06be with its check at "
                   "06bc): the application was not started. Flash one first.\n";
        case FailureKind::page_not_answered:
            return format_text(
                "Fatal: page %04x of the chip did not answer, and the write needs it first: nothing was written\n",
                failure.address);
        case FailureKind::interrupted_before_writing:
            return format_text("Interrupted before writing page %04x: the chip was not changed.\n", failure.address);
        case FailureKind::interrupted_while_writing:
            return format_text("Interrupted while writing page %04x: the application on the chip is incomplete.\n",
                               failure.address);
        case FailureKind::interrupted_while_reading:
            return about_backup("while reading", failure);
        case FailureKind::interrupted_reading_before_write:
            return format_text("Interrupted while reading page %04x before the write: the chip was not changed.\n",
                               failure.address);
        case FailureKind::interrupted_while_verifying:
            return format_text(
                "Interrupted while verifying page %04x: the application on the chip was not fully verified.\n",
                failure.address);
        case FailureKind::interrupted_before_reading:
            return about_backup("before reading", failure);
        case FailureKind::interrupted_while_loading:
            return about_file("Interrupted while loading %s: the chip was not changed.\n", failure);
        case FailureKind::interrupted_before_first_page:
            return "Interrupted before the first page: the chip was not changed.\n";
        case FailureKind::interrupted_before_starting:
            return "Interrupted before starting the application: it was not started.\n";
        case FailureKind::interrupted_while_starting:
            return "Interrupted while starting the application: it was told to start but did not answer.\n";
        case FailureKind::page_folder_not_created:
            return about_file("Fatal: can't create the page's folder %s\n", failure);
        case FailureKind::page_not_served:
            return format_text("Fatal: can't serve the page on 127.0.0.1:%s: %s\n", failure.port.c_str(),
                               failure.text.c_str());
        case FailureKind::page_not_built:
            return "Fatal: this vorlaFlash was built without the page (-g)\n";
        case FailureKind::json_with_page:
            return format_text("Fatal: --json does not go with %s: the page's runs are told in the browser\n", option);
        case FailureKind::json_not_built:
            return "Fatal: this vorlaFlash was built without the JSON lines (--json)\n";
    }
    return "";
}

}  // namespace

const SettingNames CONSOLE_OPTIONS{
    .port = "the port (-c, -p)",
    .rate = "the rate (-b, the bootloader's own)",
    .reset = "-R",
    .longer_reset_wait = "a longer -R wait gives it the time",
};

std::vector<ConsoleLine> console_lines(const Event& event, const SettingNames& names) {
    return std::visit(
        [&](const auto& e) {
            if constexpr (requires { lines_of(e, names); })
                return lines_of(e, names);
            else
                return lines_of(e);
        },
        event);
}

Stream console_stream(const Failure& failure) {
    switch (subject_of(failure.kind)) {
        case Subject::file:
        case Subject::board:
            return Stream::out;
        case Subject::option:
        case Subject::port:
        case Subject::interrupt:
        case Subject::page:
            break;
    }
    return Stream::err;
}

std::string console_location(const Failure& failure) {
    if (failure.line == 0) return "";
    return format_text("%s:%d: \"%s\"\n", failure.file.c_str(), failure.line, failure.text.c_str());
}

std::string console_message(const Failure& failure, const SettingNames& names) {
    // A read-back the line cut short says where its pages went.
    if (!failure.partial.empty())
        return failure_message(failure, names) + partial_note(failure.file, failure.partial, failure.existed);
    return failure_message(failure, names);
}

}  // namespace vorla
