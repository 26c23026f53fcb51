// Faults on the line and in the input: the real binary against a simulated
// device that misbehaves, and against broken HEX files. Every row pins both
// console streams, the exit status, what the device ended up holding and an
// upper bound on the run's time, so that no fault can make the tool hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "support/expected_run.hpp"
#include "support/hex_text.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr int APPLICATION_PAGES = APPLICATION_END / PAGE;
constexpr const char* FAST = "-b115200";

// Time bounds only have to prove that nothing hangs, so they are generous:
// a silent device costs one reply wait of 2000 polls of about 1 ms each, a
// page exchange with a working device far less than PAGE_EXCHANGE_SECONDS.
constexpr double REPLY_WAIT_SECONDS = 2.2;
constexpr double PAGE_EXCHANGE_SECONDS = 0.1;
constexpr double SLACK_FACTOR = 1.5;
constexpr double SLACK_SECONDS = 5;
// A port that is gone must end the run far inside a single reply wait.
constexpr double LOST_PORT_SECONDS = 1.5;

constexpr int LARGE_FILE_LINES = 100000;
constexpr double LARGE_FILE_LOAD_SECONDS = 5;

double time_limit(int reply_waits, int page_exchanges) {
    return (reply_waits * REPLY_WAIT_SECONDS + page_exchanges * PAGE_EXCHANGE_SECONDS) * SLACK_FACTOR + SLACK_SECONDS;
}

// The page exchanges of a clean write and verify of `image`: the pages read
// first, the writes, the verifies, and the jump's write and verify.
int write_and_verify_exchanges(const Flash& image) {
    const std::vector<int> pages = used_pages(image);
    const int commit = holds_the_jump_back(pages) ? 2 : 0;
    return static_cast<int>(read_first(pages).size() + write_order(pages).size() + written_pages(pages).size()) +
           commit;
}

// How long the tool takes to start and end without touching a port; under
// Wine that alone is far from nothing.
double start_up_seconds() {
    static const double seconds = ToolUnderTest::instance().run({"-h"}).seconds;
    return seconds;
}

// ---- HEX text ---------------------------------------------------------------------

std::string hex_record(int type, int address, const Bytes& payload) {
    Bytes bytes{static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(type)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    std::string line = ":";
    for (const std::uint8_t b : bytes) line += format("%02X", b);
    return line + "\n";
}

// ---- the rows ----------------------------------------------------------------------

class FaultTable : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;
    const Flash before = default_device_flash();

    ProcessResult run(const PortMapping& port, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), port.argument());
        return tool.run(arguments);
    }

    // Runs one row against a fresh device and checks all of it; returns the
    // device's frame log for checks of the row's own.
    std::string run_row(const std::string& name, const std::vector<std::string>& device_options,
                        const std::vector<std::string>& arguments, const RunExpectation& expected) {
        SimulatedDevice device(device_options);
        const ProcessResult result = run(tool.connect(device), arguments);
        RecordProperty(name, format("%.2f s", result.seconds));
        EXPECT_EQ(result.out, expected.out) << name;
        EXPECT_EQ(result.err, expected.err) << name;
        EXPECT_EQ(result.status, expected.status) << name;
        EXPECT_LT(result.seconds, expected.seconds_at_most) << name;
        EXPECT_EQ(device.stop(), expected.flash) << name;
        EXPECT_EQ(device.log_text().find("frame 62 78 03") != std::string::npos, expected.run_frame)
            << name << ": the run command";
        return device.log_text();
    }
};

// ---- a device that misbehaves but stays on the line: in process now
// (scripted_board_test.cpp, InProcess.MisbehavingBoard and
// InProcess.ReadBackOfHalfPages), the same rows on the board's clock

// ---- a device that goes away mid-run ------------------------------------------------------

// The device hangs up after its Nth frame, as an unplugged USB adapter does.
// The run must end at once, not after the reply budgets of every page left.
TEST_F(FaultTable, DeviceLostMidRun) {
    const std::string app = dir.write("app.hex", intel_hex(THREE_PAGE_APPLICATION));
    const Flash image = host_image(THREE_PAGE_APPLICATION);
    const std::vector<int> pages = used_pages(image);
    const std::vector<int> frames = write_order(pages);
    // Frames counted from the first write, after the pages compared before it.
    // Frames counted from the first write, after the identifying read and the
    // pages compared.
    const auto after_the_reads = [&](std::size_t frame) {
        return std::to_string(IDENTIFYING_FRAMES + frame + read_first(pages).size());
    };
    // The first write frame is the moved jump's page with the jump still erased.
    const Flash first_frame_written = with_page_written(before, with_slot_erased(image), frames.front());
    // Four pages: the compared ones are the first three, the slot's page is
    // written unread and is the last the verify reads.
    const std::map<int, Bytes> four_pages = {
        {0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01}}, {0x0020, {0x02}}, {0x0040, {0x03}}};
    const std::string four_page_app = dir.write("four.hex", intel_hex(four_pages));
    const Flash four_page_image = host_image(four_pages);
    const std::vector<int> four_page_frames = write_order(used_pages(four_page_image));
    const std::size_t four_page_reads = read_first(used_pages(four_page_image)).size();
    const Flash written_but_held_back = with_slot_erased(programmed(before, four_page_image));
    const std::string read_back = dir.file("read_back.hex");

    const struct {
        std::string name;
        std::vector<std::string> device_options;
        std::vector<std::string> arguments;
        std::string out;
        std::string err_before_loss;
        std::string err_after_loss;
        Flash flash;
    } rows[] = {
        // The first frame is acknowledged; sending the second finds the port gone.
        {"lost_before_second_write",
         {"--hangup-after", after_the_reads(1)},
         {FAST, app},
         ack_line(ACK_OK) + "Writing ... 06a0\r",
         "",
         "",
         first_frame_written},
        // Gone while the host waits for the first acknowledge.
        {"lost_awaiting_ack",
         {"--mute-frames", after_the_reads(1), "--hangup-after", after_the_reads(1)},
         {FAST, app},
         "",
         "",
         "",
         first_frame_written},
        // Gone in the middle of a page read, after ten of its bytes.
        {"lost_mid_verify_read",
         {"--read-limit", "10", "--read-limit-pages", "6a0", "--hangup-after",
          std::to_string(IDENTIFYING_FRAMES + four_page_reads + four_page_frames.size() + 4)},
         {FAST, four_page_app},
         write_pass_output(four_page_frames, same_reply(four_page_frames, ACK_OK)) +
             "\nVerifying ... 0000\rVerifying ... 0020\rVerifying ... 0040\r",
         "",
         "",
         written_but_held_back},
        // Five pages read back, the sixth request finds the port gone.
        {"lost_during_read_back",
         {"--hangup-after", std::to_string(IDENTIFYING_FRAMES + 5)},
         {FAST, "-rp", read_back},
         "0000\r0020\r0040\r0060\r0080\r00a0\r",
         "Reading...\n",
         read_back + " was not written; what was read is in " + read_back + ".partial\n",
         before},
    };
    for (const auto& row : rows) {
        SimulatedDevice device(row.device_options);
        const PortMapping port = tool.connect(device);
        const ProcessResult result = run(port, row.arguments);
        RecordProperty(row.name, format("%.2f s", result.seconds));
        EXPECT_EQ(result.out, row.out) << row.name;
        EXPECT_EQ(result.err, row.err_before_loss + lost_port_message(port.argument()) + row.err_after_loss)
            << row.name;
        EXPECT_EQ(result.status, 1) << row.name;
        EXPECT_LT(result.seconds, start_up_seconds() + LOST_PORT_SECONDS) << row.name;
        EXPECT_EQ(device.stop(), row.flash) << row.name;
    }
    // The pages read before the loss are kept beside the file, which was never
    // there and still is not.
    EXPECT_FALSE(std::filesystem::exists(read_back));
    EXPECT_EQ(read_file(read_back + ".partial"),
              ":020000040000FA\n:100000005FC3FFFFFFFFFFFFFFFFFFFFFFFFFFFFDC\n:00000001FF\n");
}

// ---- input files ------------------------------------------------------------------------------

TEST_F(FaultTable, BrokenInputFiles) {
    const std::string first_line = hex_record(0, 0x0000, {APP_JUMP[0], APP_JUMP[1]});

    // Legal Intel HEX, once refused with a length error: a record's line
    // was cut at 255 characters.
    const Bytes long_payload(128, 0x00);
    const Bytes longest_payload(255, 0x5A);
    const Bytes tail(16, 0xAB);
    const std::map<int, Bytes> bootloader_edge = {{MOVED_JUMP_ADDRESS - 2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}};
    const std::map<int, Bytes> beyond_flash = {{FLASH_SIZE - 8, tail}, {0xFFF8, tail}};
    const std::map<int, Bytes> after_segment = {{0x0010, {0xAA, 0xBB}}};
    const std::string application = intel_hex({{0x0000, {APP_JUMP[0], APP_JUMP[1]}}, {0x0010, {0xAA, 0xBB}}});
    std::string crlf_application;
    for (const char c : application) crlf_application += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string cr_application = application;
    std::replace(cr_application.begin(), cr_application.end(), '\n', '\r');
    const std::string end_record = ":00000001FF\n";
    const std::string without_end = application.substr(0, application.size() - end_record.size());
    // An upper address of 0x0000 with one bit flipped in transit: 0x0100,
    // which its checksum no longer fits.
    const std::string bad_upper_address = ":020000040100FA\n";

    std::mt19937 generator(2009);
    std::string binary(4096, '\0');
    for (char& c : binary) c = static_cast<char>(generator() & 0xFF);

    const std::string not_hex = "Fatal: not an Intel HEX file:";
    const std::map<int, Bytes> application_chunks = {{0x0000, {APP_JUMP[0], APP_JUMP[1]}}, {0x0010, {0xAA, 0xBB}}};
    const std::map<int, Bytes> jump_only = {{0x0000, {APP_JUMP[0], APP_JUMP[1]}}};
    const auto fatal = [&](const std::string& message, const std::string& err = "") {
        return RunExpectation{message, err, 1, before, time_limit(0, 0)};
    };
    // A record's fault, and on standard error where it lies: the file, the
    // line and the line's text, cut to 60 characters.
    const auto record_fault = [&](const std::string& message, const std::string& name, int line,
                                  const std::string& shown) {
        return fatal(message, dir.file(name) + ":" + std::to_string(line) + ": \"" + shown + "\"\n");
    };
    const std::string text_before = "HEX RECORD Format Error! (text before its ':')\n";
    const std::string text_after = "HEX RECORD Format Error! (text after its checksum)\n";
    const std::string jump_line = first_line.substr(0, first_line.size() - 1);
    const std::string data_line = hex_record(0, 0x0010, {0xAA, 0xBB});
    const std::string data_text = data_line.substr(0, data_line.size() - 1);
    const auto beyond_flash_at = [&](const std::string& address, const std::string& name) {
        return "Fatal: HEX data beyond the 2048-byte flash, first at " + address +
               " (EEPROM data? objcopy -R .eeprom leaves it out):" + dir.file(name) + "\n";
    };
    const auto loaded = [&](const std::map<int, Bytes>& chunks, const std::string& out_before, const std::string& err) {
        const Flash image = host_image(chunks);
        const double seconds = time_limit(0, write_and_verify_exchanges(image));
        // A patch onto this chip, which holds no application.
        if (is_patch(chunks))
            return RunExpectation{out_before + write_and_verify_output(patch_pages(chunks)), err, 0,
                                  patched(before, chunks), seconds};
        return RunExpectation{out_before + clean_write_and_verify_output(image), err, 0, programmed(before, image),
                              seconds};
    };
    // Page 0 of a file with the jump alone is the blank chip's already (the
    // bootloader jump, erased bytes): only the slot's page goes out, with the
    // slot erased and then whole.
    const auto jump_only_loaded = [&] {
        const Flash image = host_image(jump_only);
        const int slot_page = MOVED_JUMP_ADDRESS / PAGE * PAGE;
        return RunExpectation{write_pass_output({slot_page}, {ACK_OK}) + format("\nVerifying ... %04x\r", slot_page) +
                                  commit_output(ACK_OK) + "Verify Ok.\n",
                              "", 0, programmed(before, image), time_limit(0, write_and_verify_exchanges(image))};
    };
    // The jump alone written, then the named bytes of the bootloader area
    // compared with the chip's, which differ: status 1.
    const auto bootloader_area_differs = [&](int address, const Bytes& named) {
        RunExpectation expected = jump_only_loaded();
        std::string compared;
        int errors = 0;
        for (std::size_t i = 0; i < named.size(); ++i) {
            const int at = address + static_cast<int>(i);
            if (before[at] == named[i]) continue;
            compared += format("Verify Error in %04x : write %02x != read %02x\n", at, named[i], before[at]);
            ++errors;
        }
        const std::string ok = "Verify Ok.\n";
        expected.out =
            expected.out.substr(0, expected.out.size() - ok.size()) + compared +
            format("Verifying ... %04x\rVerify Error. errors=%d\n", address / PAGE * PAGE, errors) +
            format("The chip's bootloader area differs from the file from page %04x on: ", address / PAGE * PAGE) +
            "that area is never written (a file made for another bootloader?)\n";
        expected.status = 1;
        return expected;
    };

    const struct {
        std::string name;
        std::string path;
        RunExpectation expected;
    } rows[] = {
        {"record_cut_short", dir.write("cut.hex", first_line + ":1000100001020304"),
         record_fault("HEX RECORD Length Error!\n", "cut.hex", 2, ":1000100001020304")},
        {"cut_before_the_type_byte", dir.write("cut-early.hex", first_line + ":100010"),
         record_fault("HEX RECORD Length Error!\n", "cut-early.hex", 2, ":100010")},
        // A byte after the jump: page 0 differs from the blank chip's and is
        // written, as loaded() has it.
        {"records_of_128_and_255_bytes",
         dir.write("long.hex", hex_record(0, 0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01}) +
                                   hex_record(0, 0x0100, long_payload) + hex_record(0, 0x0200, longest_payload) +
                                   end_record),
         loaded({{0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01}}, {0x0100, long_payload}, {0x0200, longest_payload}}, "",
                "")},
        {"bad_checksum", dir.write("checksum.hex", first_line + ":020020000102DC\n:00000001FF\n"),
         record_fault("HEX RECORD Checksum Error!\n", "checksum.hex", 2, ":020020000102DC")},
        // Ignored, it would put the data after it at the bottom of the flash.
        {"extended_address_cut_short", dir.write("cut-04.hex", first_line + ":0200000401\n" + intel_hex(after_segment)),
         record_fault("HEX RECORD Length Error!\n", "cut-04.hex", 2, ":0200000401")},
        // A line holds one record and nothing else: the rest of the line may
        // be a record that would be lost (CRs taken out of a file, an
        // indented line).
        {"two_records_on_one_line", dir.write("joined.hex", jump_line + data_line + end_record),
         record_fault(text_after, "joined.hex", 1, jump_line + data_text)},
        {"text_after_the_checksum", dir.write("trailing.hex", jump_line + " ; start\n" + data_line + end_record),
         record_fault(text_after, "trailing.hex", 1, jump_line + " ; start")},
        {"tab_before_a_record", dir.write("tab.hex", first_line + "\t" + data_line + end_record),
         record_fault(text_before, "tab.hex", 2, "\\t" + data_text)},
        {"byte_order_mark_on_a_later_line",
         dir.write("bom-later.hex", first_line + "\xEF\xBB\xBF" + data_line + end_record),
         record_fault(text_before, "bom-later.hex", 2, "\\xEF\\xBB\\xBF" + data_text)},
        // What follows the end record is no part of the application.
        {"record_after_the_end_record", dir.write("after-end.hex", first_line + end_record + data_line),
         record_fault("HEX RECORD Format Error! (record after the end record)\n", "after-end.hex", 3, data_text)},
        // An upper address of 0xFFFF plus the offset lies above 4 GiB, not
        // at address 0.
        {"address_above_4_gib",
         dir.write("wrap.hex", first_line + hex_record(0x04, 0, {0xFF, 0xFF}) +
                                   hex_record(0, 0xFFFC, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}) + end_record),
         fatal(beyond_flash_at("fffffffc", "wrap.hex"))},
        {"directory", dir.path(), fatal("Fatal: can't open file:" + dir.path() + "\n")},
        // Opens even for root, and every read of it fails.
        {"read_fails", "/proc/self/mem", fatal("Fatal: can't read file:/proc/self/mem\n")},
        // Reported and skipped.
        {"record_types_03_05",
         dir.write("types.hex", hex_record(0x03, 0, {0x00, 0x00, 0x10, 0x00}) +
                                    hex_record(0x05, 0, {0x00, 0x00, 0x00, 0xCD}) + intel_hex(after_segment)),
         loaded(after_segment, "Unsupported ihex cmd=3\nUnsupported ihex cmd=5\n", "")},
        // Segment 0x0010 puts the data 0x100 higher; segment 0x1000 puts it
        // at 0x10000 and beyond, outside this flash.
        {"segment_address_honoured",
         dir.write("segment.hex", hex_record(0x02, 0, {0x00, 0x10}) + intel_hex(after_segment)),
         loaded({{0x0110, {0xAA, 0xBB}}}, "", "")},
        {"segment_address_beyond_flash",
         dir.write("segment-far.hex", hex_record(0x00, 0, {APP_JUMP[0], APP_JUMP[1]}) +
                                          hex_record(0x02, 0, {0x10, 0x00}) + intel_hex(after_segment)),
         fatal(beyond_flash_at("10010", "segment-far.hex"))},
        // A flipped bit in an address record would move every data record
        // after it.
        {"extended_address_bad_checksum", dir.write("checksum-04.hex", bad_upper_address + application),
         record_fault("HEX RECORD Checksum Error!\n", "checksum-04.hex", 1, ":020000040100FA")},
        {"byte_order_mark", dir.write("bom.hex", "\xEF\xBB\xBF" + application), loaded(application_chunks, "", "")},
        {"lone_cr_line_ends", dir.write("cr.hex", cr_application), loaded(application_chunks, "", "")},
        {"cr_lf_line_ends", dir.write("crlf.hex", crlf_application), loaded(application_chunks, "", "")},
        // Cut at a line end: every record whole, the end record missing.
        {"no_end_record", dir.write("no-end.hex", without_end),
         fatal("Fatal: HEX file has no end record (cut short?):" + dir.file("no-end.hex") + "\n")},
        // Nothing below the bootloader: flashing it would leave page 0 with
        // nothing but the bootloader jump.
        {"end_record_only", dir.write("end-only.hex", end_record),
         fatal("Fatal: HEX file holds no data for this flash:" + dir.file("end-only.hex") + "\n")},
        // The part inside the flash lies in the bootloader area; the part past
        // 64 KiB must not wrap round to address 0.
        {"data_beyond_flash", dir.write("beyond.hex", intel_hex(beyond_flash)),
         fatal(beyond_flash_at("0800", "beyond.hex"))},
        // A patch (no word 0) with data where the reset jump goes: the chip's
        // jump stays, so the data cannot go there.
        {"data_across_bootloader_start", dir.write("edge.hex", intel_hex(bootloader_edge)),
         fatal("Fatal: application too big for the space below the bootloader: data at 06bc is where its reset jump's "
               "check goes\n")},
        {"erased_values_in_bootloader_area_only", dir.write("erased-edge.hex", intel_hex({{0x06D0, {0xFF, 0xFF}}})),
         fatal("Fatal: HEX file holds no data for this flash:" + dir.file("erased-edge.hex") + "\n")},
        // Erased values there are still data the file meant for the chip: the
        // chip's bootloader holds other bytes there, and the run says so.
        {"erased_values_in_bootloader_area",
         dir.write("erased-edge-app.hex", intel_hex({{0x0000, {APP_JUMP[0], APP_JUMP[1]}}, {0x06D0, {0xFF, 0xFF}}})),
         bootloader_area_differs(0x06D0, {0xFF, 0xFF})},
        // Only a relative jump or call, or the erased word, can be moved to
        // the slot; any other first instruction would be lost.
        {"first_word_ldi", dir.write("ldi.hex", intel_hex({{0x0000, {0x0F, 0xEF, 0x01, 0x02}}})),
         fatal("Fatal: reset vector error!(not rjmp) [ef0f]\n")},
        {"first_word_skip", dir.write("skip.hex", intel_hex({{0x0000, {0x00, 0xFE, 0x01, 0x02}}})),
         fatal("Fatal: reset vector error!(not rjmp) [fe00]\n")},
        // Moved to the slot, the erased word would jump back to the
        // bootloader: the code after it would never run.
        {"first_word_erased_before_code",
         dir.write("erased-vector.hex", intel_hex({{0x0000, {0xFF, 0xFF, 0x01, 0x02}}})),
         fatal("Fatal: the application's reset vector is erased: it would never start\n")},
        // No line begins with ':': refused before a page is written.
        {"binary_file", dir.write("random.bin", binary), fatal(not_hex + dir.file("random.bin") + "\n")},
        {"empty_file", dir.write("empty.hex", ""), fatal(not_hex + dir.file("empty.hex") + "\n")},
    };
    for (const auto& row : rows) {
        const std::string log = run_row(row.name, {}, {FAST, row.path}, row.expected);
        // Refused before the port opened: not even the sync bytes.
        if (row.expected.status != 0 && row.expected.flash == before) {
            EXPECT_EQ(log, "") << row.name << ": nothing sent";
        }
    }
}

struct LargeHexFile {
    std::string text;
    Bytes application;  // what the application area must hold after loading it
};

// Records over the whole application area, pass after pass, each pass with
// other data, until the file has its lines; the last pass stops part of the
// way. Only a loader that takes every line ends up with the right mix.
LargeHexFile large_hex_file() {
    constexpr int record_length = 16;
    LargeHexFile file{{}, Bytes(APPLICATION_END)};
    for (int line = 0; line < LARGE_FILE_LINES - 1; ++line) {
        const int address = line * record_length % APPLICATION_END;
        const int pass = line * record_length / APPLICATION_END;
        Bytes data(record_length);
        for (int i = 0; i < record_length; ++i) data[i] = static_cast<std::uint8_t>((address + i) * 7 + pass);
        if (address == 0) std::copy(std::begin(APP_JUMP), std::end(APP_JUMP), data.begin());
        // The area's last two words are left erased for the moved jump and
        // its check.
        if (address + record_length == APPLICATION_END) std::fill(data.end() - 4, data.end(), ERASED);
        std::copy(data.begin(), data.end(), file.application.begin() + address);
        file.text += hex_record(0, address, data);
    }
    file.text += ":00000001FF\n";
    return file;
}

TEST_F(FaultTable, HundredThousandLineFile) {
    const LargeHexFile file = large_hex_file();
    ASSERT_EQ(std::count(file.text.begin(), file.text.end(), '\n'), LARGE_FILE_LINES);
    const Flash image = host_image({{0x0000, file.application}});
    const int pages = static_cast<int>(used_pages(image).size());
    ASSERT_EQ(pages, APPLICATION_PAGES);

    run_row("large_file", {}, {FAST, dir.write("large.hex", file.text)},
            {clean_write_and_verify_output(image), "", 0, programmed(before, image),
             time_limit(0, write_and_verify_exchanges(image)) + LARGE_FILE_LOAD_SECONDS});

    // A bad record at the very end stops the run right after loading, which
    // times the loading alone.
    const std::string bad_end = dir.write("large_bad_end.hex", file.text + ":020020000102DC\n");
    const std::string log = run_row("large_file_load", {}, {FAST, bad_end},
                                    {"HEX RECORD Checksum Error!\n",
                                     bad_end + ":" + std::to_string(LARGE_FILE_LINES + 1) + ": \":020020000102DC\"\n",
                                     1, before, start_up_seconds() + LARGE_FILE_LOAD_SECONDS});
    EXPECT_EQ(log, "") << "refused before the port opened";
}

}  // namespace
}  // namespace vorla
