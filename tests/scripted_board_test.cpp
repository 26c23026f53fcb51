// The middle of the tool (its retries, re-reads, give-ups, interrupts and
// files) in the test's own process: the whole tool, command line to exit
// status, over the scripted board (support/scripted_board.hpp), whose clock
// lets a reply wait or a pause pass at once. Every row pins both console
// streams, the exit status, what the board ended up holding and a bound on
// the run's time on the board's clock, so no fault can make the tool hang.
// What only the real line shows (its settings, its timing, the modem lines,
// the hang-up a backend sees, the firmware, the Windows build) stays in the
// end-to-end, fault and safety tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/expected_run.hpp"
#include "support/hex_text.hpp"
#include "support/scripted_board.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/write_safety.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr const char* PORT_ARGUMENT = "-c/dev/scripted-board";
constexpr const char* FAST = "-b115200";
constexpr int ACK_WRONG = 'N';
constexpr int APPLICATION_PAGES = APPLICATION_END / PAGE;
constexpr int SLOT_PAGE_ADDRESS = MOVED_JUMP_ADDRESS / PAGE * PAGE;

// A silent board costs one reply wait of 2000 polls of 1 ms each; a page
// exchange with a working one far less than PAGE_EXCHANGE_SECONDS. On the
// board's clock these are exact, so the bounds need little slack.
constexpr double REPLY_WAIT_SECONDS = 2.0;
constexpr double PAGE_EXCHANGE_SECONDS = 0.05;
constexpr double SLACK_SECONDS = 0.5;

double time_limit(int reply_waits, int page_exchanges) {
    return reply_waits * REPLY_WAIT_SECONDS + page_exchanges * PAGE_EXCHANGE_SECONDS + SLACK_SECONDS;
}

// ---- the board itself, pinned to the protocol's bytes -----------------------------

std::vector<std::uint8_t> take_all(ScriptedBoard& board) {
    std::vector<std::uint8_t> bytes;
    for (int waits = 0; waits < 100; ++waits) {
        board.wait_for_input(1);
        for (std::uint8_t byte = 0; board.pending() > 0 && board.read(&byte, 1) == 1;) bytes.push_back(byte);
    }
    return bytes;
}

TEST(ScriptedBoard, AnswersTheProtocolsKnownFrames) {
    ScriptedBoard board;
    board.open(SCRIPTED_PORT, 115200);
    const Flash flash = board.flash();
    const std::uint8_t read_0020[] = {0x62, 0x78, 0x02, 0x20, 0x00, 0xDE};
    board.write(read_0020, 6);
    EXPECT_EQ(take_all(board), Flash(flash.begin() + 0x20, flash.begin() + 0x40));
    const std::uint8_t run[] = {0x62, 0x78, 0x03, 0x00, 0x00, 0xFD};
    board.write(run, 6);
    EXPECT_EQ(take_all(board), Flash{0x52});
    EXPECT_EQ(board.log_text(), "frame 62 78 02 20 00 de -> ok\ntx " +
                                    hex_bytes(Flash(flash.begin() + 0x20, flash.begin() + 0x40)) +
                                    "\nframe 62 78 03 00 00 fd -> ok\ntx 52\n");
}

TEST(ScriptedBoard, RefusesAFrameWhoseCheckIsWrong) {
    ScriptedBoard board;
    board.open(SCRIPTED_PORT, 115200);
    const std::uint8_t read_0020[] = {0x62, 0x78, 0x02, 0x20, 0x00, 0xDF};
    board.write(read_0020, 6);
    EXPECT_EQ(take_all(board), Flash{});
    EXPECT_EQ(board.log_text(), "frame 62 78 02 20 00 df -> bad-check\n");
}

// A reply's first byte comes a frame's and a byte's time after the frame
// went out, never sooner: the clock counts the line's own time.
TEST(ScriptedBoard, RepliesAtTheLinesPace) {
    ScriptedBoard board;
    board.open(SCRIPTED_PORT, 9600);
    const std::uint8_t run[] = {0x62, 0x78, 0x03, 0x00, 0x00, 0xFD};
    board.write(run, 6);
    EXPECT_EQ(board.pending(), 0);
    board.wait_for_input(1000);
    EXPECT_EQ(board.pending(), 1);
    EXPECT_NEAR(board.seconds(), 7 * 10.0 / 9600, 1e-6);
}

// Held back as by an adapter's latency timer, the whole reply comes at once,
// the hold after its last byte crossed the line.
TEST(ScriptedBoard, HoldsAReplyBackAsAnAdapterDoes) {
    ScriptedBoard board({"--reply-hold", "16"});
    board.open(SCRIPTED_PORT, 9600);
    const std::uint8_t read_0020[] = {0x62, 0x78, 0x02, 0x20, 0x00, 0xDE};
    board.write(read_0020, 6);
    board.wait_for_input(1000);
    EXPECT_EQ(board.pending(), 32);
    EXPECT_NEAR(board.seconds(), (6 + 32) * 10.0 / 9600 + 0.016, 1e-6);
}

// ---- a board that misbehaves but stays on the line (moved here from the
// fault table, with the same rows and expectations) ----------------------------------

class InProcess : public ::testing::Test {
protected:
    TempDir dir;
    const Flash before = ScriptedBoard().flash();

    // Runs one row against a fresh board and checks all of it; returns the
    // board's frame log for checks of the row's own.
    std::string run_row(const std::string& name, const std::vector<std::string>& board_options,
                        std::vector<std::string> arguments, const RunExpectation& expected) {
        ScriptedBoard board(board_options);
        arguments.insert(arguments.begin(), PORT_ARGUMENT);
        const InProcessResult result = run_in_process(board, arguments);
        EXPECT_EQ(result.out, expected.out) << name;
        EXPECT_EQ(result.err, expected.err) << name;
        EXPECT_EQ(result.status, expected.status) << name;
        EXPECT_LT(result.seconds, expected.seconds_at_most) << name;
        EXPECT_EQ(board.flash(), expected.flash) << name;
        EXPECT_EQ(board.log_text().find("frame 62 78 03") != std::string::npos, expected.run_frame)
            << name << ": the run command";
        return board.log_text();
    }
};

// The page exchanges of a clean write and verify of `image`.
int write_and_verify_exchanges(const Flash& image) {
    const std::vector<int> pages = used_pages(image);
    const int commit = holds_the_jump_back(pages) ? 2 : 0;
    return static_cast<int>(read_first(pages).size() + write_order(pages).size() + written_pages(pages).size()) +
           commit;
}

Flash with_bit_flipped(Flash flash, int address) {
    flash[address] ^= 0x01;
    return flash;
}

TEST_F(InProcess, MisbehavingBoard) {
    const std::string app = dir.write("app.hex", intel_hex(THREE_PAGE_APPLICATION));
    const Flash image = host_image(THREE_PAGE_APPLICATION);
    const std::vector<int> pages = used_pages(image);
    ASSERT_EQ(pages, (std::vector<int>{0x0000, GUARD_ADDRESS, APPLICATION_END - PAGE}));
    const int page_count = static_cast<int>(pages.size());
    const std::vector<int> frames = write_order(pages);
    const int frame_count = write_and_verify_exchanges(image);
    const Flash written = programmed(before, image);
    // A verify that fails holds the jump back: the slot stays erased.
    const Flash held_back = with_slot_erased(written);
    const std::string clean_writes = write_pass_output(frames, same_reply(frames, ACK_OK));
    const int read_limit = 20;
    // Frames counted from the first write frame, the identifying read and
    // the pages read before it passed: `count` of them from the `first`.
    const auto after_the_reads = [&](int first, int count) {
        std::string frames;
        for (int frame = first; frame < first + count; ++frame)
            frames += (frames.empty() ? "" : ",") +
                      std::to_string(frame + IDENTIFYING_FRAMES + static_cast<int>(read_first(pages).size()));
        return frames;
    };
    const std::string not_started = "Application not started: the chip does not hold what the file says.\n";
    const std::string no_answer = NO_ANSWER_LINES;
    const std::string late_start =
        "Warning: the board answered only after its first frame went unanswered: a board with the auto-reset "
        "circuit resets when the port opens; -R resets it and waits for its bootloader.\n";

    const struct {
        std::string name;
        std::vector<std::string> board_options;
        std::vector<std::string> arguments;
        RunExpectation expected;
    } rows[] = {
        // A board that answers nothing is given up after the first frame,
        // sent three times: the read of page 0, before anything is written.
        {"silent_write", {"--silent"}, {FAST, app}, {no_answer, "", 1, before, time_limit(3, 0)}},
        {"silent_verify_only", {"--silent"}, {FAST, "-v", app}, {"\n" + no_answer, "", 1, before, time_limit(3, 0)}},
        // The first frames unanswered, then the board answers (still
        // starting when the port opened): the frame is sent again, and the
        // hint says that -R exists.
        {"first_frames_unanswered",
         {"--mute-frames", "1,2"},
         {FAST, app},
         {clean_write_and_verify_output(image), late_start, 0, written, time_limit(2, frame_count)}},
        // Unanswered frames after the first answer keep their budgets: the
        // verify fails on what never arrived.
        {"silent_after_the_first_answer",
         {"--mute-frames", after_the_reads(2, 3)},
         {FAST, app},
         {write_pass_output(frames, {ACK_OK, NO_REPLY, NO_REPLY, NO_REPLY}) +
              verify_pass_output(written, pages, written, PAGE),
          "", 0, written, time_limit(3, frame_count)}},
        // Without the run command's reply nothing is known to have started.
        {"silent_boot_only",
         {"--silent"},
         {"-r"},
         {"Start Error. the board did not answer the run command: the application was not started, as far as the "
          "tool can tell.\n" +
              no_answer.substr(no_answer.find('\n') + 1),
          "", 1, before, time_limit(1, 1), true}},
        // The pages compared before the write wait out a reply budget too,
        // and so does the identifying read.
        {"read_limit",
         {"--read-limit", std::to_string(read_limit)},
         {FAST, app},
         {clean_writes + verify_pass_output(written, pages, written, read_limit), "", 1, held_back,
          time_limit(page_count + static_cast<int>(read_first(pages).size()) + IDENTIFYING_FRAMES, frame_count)}},
        // The flash is right; only the reads of 0x0003 come back wrong.
        {"corrupt_used_byte",
         {"--corrupt", "0x0003"},
         {FAST, app},
         {clean_writes + verify_pass_output(written, pages, with_bit_flipped(written, 0x0003), PAGE), "", 1, held_back,
          time_limit(0, frame_count)}},
        // An application that failed its verification is not started: its
        // jump was held back, and the line after the verdict says so.
        {"differences_keep_the_application_stopped",
         {"--corrupt", "0x0003"},
         {FAST, "-r", app},
         {clean_writes + verify_pass_output(written, pages, with_bit_flipped(written, 0x0003), PAGE), "", 1, held_back,
          time_limit(0, frame_count)}},
        {"verify_only_differences_keep_the_application_stopped",
         {"--corrupt", "0x0003"},
         {FAST, "-v", "-r", app},
         {verify_only_output(image, pages, with_bit_flipped(before, 0x0003), PAGE) + not_started, "", 1, before,
          time_limit(0, page_count)}},
        // Blank pages and the bootloader area are never read back.
        {"corrupt_unread_bytes",
         {"--corrupt", "0x0100,0x06c0"},
         {FAST, app},
         {clean_write_and_verify_output(image), "", 0, written, time_limit(0, frame_count)}},
        // The write pass does not judge the acknowledge; the verify pass decides.
        {"wrong_ack",
         {"--wrong-ack"},
         {FAST, app},
         {write_pass_output(frames, same_reply(frames, ACK_WRONG)) +
              verify_pass_output(written, pages, written, PAGE, ACK_WRONG),
          "", 0, written, time_limit(0, frame_count)}},
        // Three stray bytes after every reply: thrown away before the next
        // command frame, so no reply is read out of step.
        {"garbage_after_replies",
         {"--garbage"},
         {FAST, app},
         {clean_write_and_verify_output(image), "", 0, written, time_limit(0, frame_count)}},
    };
    for (const auto& row : rows) {
        const std::string log = run_row(row.name, row.board_options, row.arguments, row.expected);
        EXPECT_TRUE(log.starts_with(SYNC_LINES)) << row.name;
    }
}

// The first page, one in the middle and the last send only their first
// half; what did arrive must be kept beside the file, between the whole pages
// around them, and the run must not pass for a full read-back.
// A board that answered and then goes quiet is given up on after four
// silent frames in a row whatever the stage (about 8 s, not a reply wait for
// every page left), with what to check; a read-back keeps the named file.
TEST_F(InProcess, BoardThatGoesQuiet) {
    constexpr double GIVEN_UP_WITHIN_SECONDS = 15;
    // Sixteen pages, so that every pass has frames enough to go quiet in.
    Bytes code(16 * PAGE, 0x11);
    std::copy(std::begin(APP_JUMP), std::end(APP_JUMP), code.begin());
    const std::string app = dir.write("app.hex", intel_hex({{0x0000, code}}));
    const std::string backup = dir.file("backup.hex");
    const std::string old_backup = intel_hex({{0x0100, {0x0C, 0x94}}});
    const std::string quiet = WENT_QUIET_LINES;
    const std::string written = "Pages were sent to be written before it stopped: flash again.\n";
    const std::string kept = backup + " was left as it was; what was read is in " + backup + ".partial\n";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* quiet_after;  // frames answered before the board goes quiet
        std::string out_end;
    } rows[] = {
        {"write", {FAST, app}, "2", quiet + written},
        {"verify", {FAST, app}, "20", quiet + written},
        {"verify_only", {FAST, "-v", app}, "1", quiet},
        {"read_back", {FAST, "-rp", backup}, "10", quiet + kept},
        {"whole_flash_read_back", {FAST, "-B", "-rp", backup}, "60", quiet + kept},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("backup.hex", old_backup);
        ScriptedBoard board({"--quiet-after", row.quiet_after});
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.begin(), PORT_ARGUMENT);
        const InProcessResult result = run_in_process(board, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.out.ends_with(row.out_end)) << result.out;
        EXPECT_LT(result.seconds, GIVEN_UP_WITHIN_SECONDS);
        EXPECT_EQ(read_file(backup), old_backup);
    }
}

// An application whose text starts with an acknowledge's letter passes for
// a bootloader through the writes; its text then fails the verify. The
// slot's page read back is text too, so nothing says the chip stays in its
// bootloader: what it starts is not known.
TEST_F(InProcess, HeldBackJumpClaimsNothingTheSlotDidNotShow) {
    const std::string app = dir.write("app.hex", intel_hex(THREE_PAGE_APPLICATION));
    ScriptedBoard board({"--application-text", "AT+OK T=23.5C n=197 T=23.6C n=198\r\n"});
    const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, FAST, "-r", app});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with(SLOT_NOT_KNOWN_LINE)) << result.out;
    EXPECT_EQ(result.out.find(HELD_BACK_LINE), std::string::npos) << result.out;
}

TEST_F(InProcess, ReadBackOfHalfPages) {
    Flash device_flash(FLASH_SIZE);
    for (int address = 0; address < FLASH_SIZE; ++address)
        device_flash[address] = static_cast<std::uint8_t>(address * 5 + 1);
    std::copy(std::begin(BOOT_JUMP), std::end(BOOT_JUMP), device_flash.begin());
    const std::string flash_in = dir.file("device.bin");
    write_flash_file(flash_in, device_flash);
    const std::set<int> half_pages{0x0000, 0x0340, APPLICATION_END - PAGE};
    std::string page_list;
    for (const int page : half_pages) page_list += format(page_list.empty() ? "%x" : ",%x", page);
    const int half = PAGE / 2;
    ScriptedBoard board(
        {"--flash-in", flash_in, "--read-limit", std::to_string(half), "--read-limit-pages", page_list});
    const std::string out = dir.file("out.hex");
    const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, FAST, "-rp", out});

    std::string progress;
    for (int page = 0; page < APPLICATION_END; page += PAGE)
        progress += format("%04x\r", page) + (half_pages.contains(page) ? "rs232c TIMEOUT!\n" : "");
    const int cut = static_cast<int>(half_pages.size());
    EXPECT_EQ(result.out, progress + format("Read Error. pages not read=%d\n", cut) + out +
                              " was not written; what was read is in " + out + ".partial\n");
    EXPECT_EQ(result.err, "Reading...\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_LT(result.seconds, time_limit(cut, APPLICATION_PAGES));
    EXPECT_EQ(board.flash(), device_flash);

    Flash expected_file(FLASH_SIZE, ERASED);
    for (int address = 0; address < APPLICATION_END; ++address) {
        const bool arrived = !half_pages.contains(address - address % PAGE) || address % PAGE < half;
        if (arrived) expected_file[address] = device_flash[address];
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(flash_of_hex_file(out + ".partial"), expected_file);
    const std::string text = read_file(out + ".partial");
    EXPECT_TRUE(text.starts_with(":020000040000FA\n")) << text;
    EXPECT_TRUE(text.ends_with(":00000001FF\n")) << text;
}

// ---- the run command's reply (moved here from the end-to-end suite) ------------------

// -r succeeds only when the bootloader says it started the application; a
// refusal, no answer or an answer no bootloader gives fails with why.
TEST_F(InProcess, RunCommandsReplyDecides) {
    const std::string check_the_link =
        "Check the port (-c, -p), the rate (-b, the bootloader's own), that the board is in its bootloader, and -R "
        "for a board with the auto-reset circuit.\n";
    const struct {
        const char* name;
        std::vector<std::string> board_options;
        int status;
        std::string out;
        double least_seconds;  // the run command's reply budget, when it is waited out
    } rows[] = {
        {"started", {}, 0, "", 0},
        {"no_application",
         {"--no-application"},
         1,
         "Start Error. the bootloader has no application to start (no jump at 06be with its check at 06bc): the "
         "application was not started. Flash one first.\n",
         0},
        {"no_answer",
         {"--mute-frames", "1"},
         1,
         "Start Error. the board did not answer the run command: the application was not started, as far as the "
         "tool can tell.\n" +
             check_the_link,
         1.999},
        {"talking_application",
         {"--application-text", "T=23.5C\r\n"},
         1,
         "Fatal: the board seems to be running its application, not its bootloader: it answered the run command "
         "with 54 (\"T\"), which no bootloader sends.\n"
         "Reset the board into its bootloader (-R for a board with the auto-reset circuit, or its reset button just "
         "before the run) and run again.\n",
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBoard board(row.board_options);
        const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, "-r"});
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_GE(result.seconds, row.least_seconds);
        EXPECT_LT(result.seconds, time_limit(1, 1));
        EXPECT_TRUE(board.log_text().starts_with(std::string(SYNC_LINES) + "frame 62 78 03 00 00 fd -> "))
            << board.log_text();
    }
}

// ---- a board that never answers (moved here from the end-to-end suite) ---------------

// Given up on after a few frames, within seconds rather than a reply budget
// per page, with what to check; a read-back keeps the old file. Each frame
// is sent again while nothing has come back, so these runs end after the
// same frame three times. EndToEnd.SilentBoardIsGivenUpWithinSeconds keeps
// the default rate's row on the real line, for the wall-clock bound.
TEST_F(InProcess, SilentBoardIsGivenUp) {
    constexpr double GIVEN_UP_WITHIN_SECONDS = 15;
    const std::string no_answer = NO_ANSWER_LINES;
    const std::string app = dir.write("app.hex", intel_hex(THREE_PAGE_APPLICATION));
    const std::string backup = dir.file("backup.hex");
    const std::string old_backup = intel_hex({{0x0100, {0x0C, 0x94}}});
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
        std::string frame;  // the run's first page frame, sent after the identifying read went out twice
    } rows[] = {
        {"write", {FAST, app}, no_answer, "", "frame 62 78 02 00 00"},
        {"verify_only", {FAST, "-v", app}, "\n" + no_answer, "", "frame 62 78 02 00 00"},
        {"read_back", {FAST, "-rp", backup}, "0000\r" + no_answer, "Reading...\n", "frame 62 78 02 00 00"},
        {"write_at_the_default_rate", {app}, no_answer, "", "frame 62 78 02 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("backup.hex", old_backup);
        ScriptedBoard board({"--silent"});
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.begin(), PORT_ARGUMENT);
        const InProcessResult result = run_in_process(board, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_LT(result.seconds, GIVEN_UP_WITHIN_SECONDS);
        EXPECT_EQ(read_file(backup), old_backup);
        EXPECT_FALSE(std::filesystem::exists(backup + ".partial"));
        EXPECT_EQ(count_of(board.log_text(), "frame "), 3) << board.log_text();
        EXPECT_EQ(count_of(board.log_text(), IDENTIFYING_READ), IDENTIFYING_READS_OF_A_SILENT_BOARD)
            << board.log_text();
        EXPECT_EQ(count_of(board.log_text(), row.frame), 3 - IDENTIFYING_READS_OF_A_SILENT_BOARD) << board.log_text();
    }
}

// ---- a write cut short at every frame -------------------------------------------------

// The frames a board's log shows, in order: their command code, address and
// (for a write) page, read from the log's own bytes.
struct LoggedFrame {
    int code;
    int address;
    Bytes data;
};

std::vector<LoggedFrame> logged_frames(const std::string& log) {
    std::vector<LoggedFrame> frames;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("frame ")) continue;
        std::istringstream fields(line.substr(6));
        std::vector<int> header(6);
        for (int& byte : header) fields >> std::hex >> byte;
        LoggedFrame frame{header[2], header[3] | header[4] << 8, {}};
        std::string word;
        if (fields >> word && word == "data")
            for (int i = 0, byte = 0; i < PAGE && fields >> std::hex >> byte; ++i)
                frame.data.push_back(static_cast<std::uint8_t>(byte));
        frames.push_back(frame);
    }
    return frames;
}

constexpr int WRITE_FRAME = 1;
constexpr int READ_FRAME = 2;

// The flash after each write frame the board took, from `before` on.
std::vector<Flash> states_after_writes(const Flash& before, const std::string& log) {
    std::vector<Flash> states;
    Flash chip = before;
    for (const LoggedFrame& frame : logged_frames(log)) {
        if (frame.code != WRITE_FRAME) continue;
        std::copy(frame.data.begin(), frame.data.end(), chip.begin() + frame.address);
        states.push_back(chip);
    }
    return states;
}

// A chip holding an older application: code everywhere below the
// bootloader, the bootloader jump at 0, its own jump in the slot (rjmp
// 0xC001) with its check (0x3FFE).
Flash old_application_chip(const Flash& board_flash) {
    Flash chip = board_flash;
    for (int address = 2; address < APPLICATION_END; ++address)
        chip[address] = static_cast<std::uint8_t>(0x10 + address * 5 % 0xE0);
    const Bytes jump_and_check = {0xFE, 0x3F, 0x01, 0xC0};
    std::copy(jump_and_check.begin(), jump_and_check.end(), chip.begin() + JUMP_CHECK_ADDRESS);
    return chip;
}

// The board goes away after each frame of a write and verify in turn, or
// falls quiet after it: whatever frame it was, every state the chip went
// through keeps the safety rules (support/write_safety.hpp), the run fails,
// and a second run over what the chip was left holding flashes it whole.
TEST_F(InProcess, WriteCutShortAtEveryFrame) {
    const std::string app = dir.write("app.hex", intel_hex(THREE_PAGE_APPLICATION));
    const Flash image = host_image(THREE_PAGE_APPLICATION);
    const Flash old_chip = old_application_chip(before);
    const std::string old_flash = dir.file("old.bin");
    write_flash_file(old_flash, old_chip);
    const int frames = IDENTIFYING_FRAMES + write_and_verify_exchanges(image);
    const Flash written = programmed(old_chip, image);
    ASSERT_TRUE(starts_an_application(old_chip));
    for (const bool hang_up : {true, false}) {
        for (int cut = 1; cut < frames; ++cut) {
            SCOPED_TRACE(format(hang_up ? "hung up after frame %d" : "quiet after frame %d", cut));
            std::string quiet_frames;
            for (int frame = cut + 1; frame <= frames + 1; ++frame)
                quiet_frames += (quiet_frames.empty() ? "" : ",") + std::to_string(frame);
            const std::vector<std::string> fault = hang_up
                                                       ? std::vector<std::string>{"--hangup-after", std::to_string(cut)}
                                                       : std::vector<std::string>{"--mute-frames", quiet_frames};
            std::vector<std::string> options{"--flash-in", old_flash};
            options.insert(options.end(), fault.begin(), fault.end());
            ScriptedBoard board(options);
            const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, FAST, app});
            EXPECT_EQ(result.status, 1);
            EXPECT_LT(result.seconds, time_limit(frames - cut, frames));
            EXPECT_EQ(state_violations(old_chip, states_after_writes(old_chip, board.log_text())),
                      std::vector<std::string>{});
            const Flash left = board.flash();
            EXPECT_TRUE(left == old_chip || left == written || !starts_an_application(left))
                << "a chip that starts half an application";

            const std::string left_flash = dir.file("left.bin");
            write_flash_file(left_flash, left);
            ScriptedBoard again({"--flash-in", left_flash});
            const InProcessResult second = run_in_process(again, {PORT_ARGUMENT, FAST, app});
            EXPECT_TRUE(second.out.ends_with("Verify Ok.\n")) << second.out;
            EXPECT_EQ(second.status, 0);
            EXPECT_EQ(again.flash(), written);
        }
    }
}

// ---- pages the chip already holds -------------------------------------------------------

// The same file again writes nothing and says so; one page changed writes
// that page and the slot's around it, no other; every state the chip goes
// through keeps the safety rules.
TEST_F(InProcess, PagesTheChipHoldsAreLeftAlone) {
    Bytes code(4 * PAGE, 0x11);
    std::copy(std::begin(APP_JUMP), std::end(APP_JUMP), code.begin());
    const std::string app = dir.write("app.hex", intel_hex({{0x0000, code}}));
    const Flash image = host_image({{0x0000, code}});
    const Flash written = programmed(before, image);
    const int changed = 2 * PAGE;
    const struct {
        const char* name;
        Flash chip;
        std::string out;
        std::vector<int> writes;  // the write frames' pages, in order
    } rows[] = {
        {"already_held",
         written,
         "The chip already held every page of the file: nothing was written.\nVerify Ok.\n",
         {}},
        {"one_page_changed",
         with_bit_flipped(written, changed + 3),
         write_pass_output({SLOT_PAGE_ADDRESS, changed}, {ACK_OK, ACK_OK}) + "\n" +
             format("Verifying ... %04x\rVerifying ... %04x\r", changed, SLOT_PAGE_ADDRESS) +
             write_pass_output({SLOT_PAGE_ADDRESS}, {ACK_OK}) +
             format("Verifying ... %04x\rVerify Ok.\n", SLOT_PAGE_ADDRESS),
         {SLOT_PAGE_ADDRESS, changed, SLOT_PAGE_ADDRESS}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string held = dir.file("held.bin");
        write_flash_file(held, row.chip);
        ScriptedBoard board({"--flash-in", held});
        const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, FAST, app});
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(board.flash(), written);
        std::vector<int> writes;
        for (const LoggedFrame& frame : logged_frames(board.log_text()))
            if (frame.code == WRITE_FRAME) writes.push_back(frame.address);
        EXPECT_EQ(writes, row.writes);
        EXPECT_EQ(state_violations(row.chip, states_after_writes(row.chip, board.log_text())),
                  std::vector<std::string>{});
    }
}

// ---- an interrupt at every stage ---------------------------------------------------------

// What the interrupt's line says for the exchange under way: the frame the
// board took last, read from its log.
std::string interrupted_line(const LoggedFrame& frame, bool written_before, bool read_back, const std::string& file) {
    if (frame.code == WRITE_FRAME)
        return format("Interrupted while writing page %04x: the application on the chip is incomplete.\n",
                      frame.address);
    if (read_back)
        return format("Interrupted while reading page %04x: ", frame.address) + file + " was left as it was.\n";
    if (!written_before)
        return format("Interrupted while reading page %04x before the write: the chip was not changed.\n",
                      frame.address);
    return format("Interrupted while verifying page %04x: the application on the chip was not fully verified.\n",
                  frame.address);
}

constexpr int SIGINT_STATUS = 130;

// An interrupt while each frame of a write and verify waits for its reply:
// the line names that frame's stage (the identifying read comes before the
// first page), the status is the signal's, and the chip keeps the safety
// rules.
TEST_F(InProcess, InterruptAtEveryFrameOfAWrite) {
    const std::string app = dir.write("app.hex", intel_hex(TWO_PAGE_APPLICATION));
    const Flash image = host_image(TWO_PAGE_APPLICATION);
    const Flash written = programmed(before, image);
    const int frames = IDENTIFYING_FRAMES + write_and_verify_exchanges(image);
    for (int frame = 1; frame <= frames; ++frame) {
        SCOPED_TRACE(format("interrupted at frame %d", frame));
        ScriptedBoard board({}, InterruptAt{SIGINT_STATUS, frame});
        const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, FAST, app});
        const std::vector<LoggedFrame> taken = logged_frames(board.log_text());
        ASSERT_EQ(static_cast<int>(taken.size()), frame) << "no frame after the interrupt";
        const bool written_before =
            std::any_of(taken.begin(), taken.end() - 1, [](const LoggedFrame& f) { return f.code == WRITE_FRAME; });
        EXPECT_EQ(result.err, frame <= IDENTIFYING_FRAMES
                                  ? "Interrupted before the first page: the chip was not changed.\n"
                                  : interrupted_line(taken.back(), written_before, false, ""));
        EXPECT_EQ(result.status, SIGINT_STATUS);
        EXPECT_EQ(state_violations(before, states_after_writes(before, board.log_text())), std::vector<std::string>{});
        EXPECT_TRUE(!starts_an_application(board.flash()) || board.flash() == written)
            << "a chip that starts half an application";
    }
}

// A read-back interrupted at its first, a middle and its last page, and at
// the bootloader's page read after them: the old backup stays byte for
// byte, and nothing is left beside it.
TEST_F(InProcess, InterruptDuringAReadBackKeepsTheBackup) {
    const std::string backup = dir.file("backup.hex");
    const std::string old_text = intel_hex({{0x0100, {0x0C, 0x94, 0x34, 0x00}}});
    const int pages = APPLICATION_END / PAGE;
    for (const int page_frame : {1, pages / 2, pages, pages + 1}) {
        const int frame = IDENTIFYING_FRAMES + page_frame;
        SCOPED_TRACE(format("interrupted at frame %d", frame));
        dir.write("backup.hex", old_text);
        ScriptedBoard board({}, InterruptAt{SIGINT_STATUS, frame});
        const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, FAST, "-rp", backup});
        const std::vector<LoggedFrame> taken = logged_frames(board.log_text());
        ASSERT_EQ(static_cast<int>(taken.size()), frame);
        EXPECT_EQ(taken.back().code, READ_FRAME);
        EXPECT_EQ(result.err, "Reading...\n" + interrupted_line(taken.back(), false, true, backup));
        EXPECT_EQ(result.status, SIGINT_STATUS);
        EXPECT_EQ(read_file(backup), old_text);
        EXPECT_FALSE(std::filesystem::exists(backup + ".partial"));
    }
}

// ---- re-reads (moved here from the safety table) ------------------------------------------

// Line noise: one stray byte after every reply, at a delay that puts it
// before the next reply or after it. A reply it shifted must not reach the
// backup: each run gives the exact flash, or fails and keeps the old backup,
// byte for byte. On the board's clock every delay is met exactly, so the
// delays step by a millisecond rather than by chance.
TEST_F(InProcess, ReadBackOverAStrayByteAfterEveryReply) {
    constexpr int MOST_DELAY_MS = 30;
    Flash patterned(FLASH_SIZE);
    for (int address = 0; address < FLASH_SIZE; ++address)
        patterned[address] = static_cast<std::uint8_t>(0x20 + (address * 7 + address / PAGE) % 0x60);
    std::copy(std::begin(BOOT_JUMP), std::end(BOOT_JUMP), patterned.begin());
    const std::string device = dir.file("patterned.bin");
    write_flash_file(device, patterned);
    Flash expected(FLASH_SIZE, ERASED);
    std::copy(patterned.begin(), patterned.begin() + APPLICATION_END, expected.begin());
    const std::string backup = dir.file("backup.hex");
    const std::string old_text = intel_hex({{0x0100, {0x0C, 0x94, 0x34, 0x00}}});
    int exact = 0;
    for (int delay = 0; delay <= MOST_DELAY_MS; ++delay) {
        SCOPED_TRACE(format("stray byte %d ms after every reply", delay));
        dir.write("backup.hex", old_text);
        ScriptedBoard board({"--flash-in", device, "--stray-byte", std::to_string(delay)});
        const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, "-rp", backup});
        if (result.status == 0) {
            EXPECT_EQ(flash_of_hex_file(backup), expected) << "a wrong backup with status 0";
            ++exact;
        } else {
            EXPECT_EQ(read_file(backup), old_text) << "the old backup, after a failure";
        }
        EXPECT_EQ(board.flash(), patterned);
        std::filesystem::remove(backup + ".partial");
    }
    std::printf("stray byte after every reply: %d of %d read-backs exact, the others failed keeping the old backup\n",
                exact, MOST_DELAY_MS + 1);
}

// ---- pacing by our own bootloader's replies ------------------------------------------

// The board's clock, from its log: what the line and the chip take (the
// sync bytes, each frame and its reply at the line's rate, a page's
// programming), and, with `pauses`, the fixed ones the host adds (15 ms per
// write, its acknowledge's and its page's, 14 ms per read).
struct LineTime {
    double wire_and_programming = 0;
    double pauses = 0;
    int reads = 0;
};

constexpr double PROGRAM_MS = 9;  // the board's own default, named for its options
constexpr double WRITE_PAUSES_MS = 12 + 3;
constexpr double READ_PAUSE_MS = 14;
constexpr int SYNC_BYTES = 4;

double character_seconds(int rate) { return static_cast<double>(1'000'000'000LL * 10 / rate) / 1e9; }

LineTime line_time(const std::string& log, int rate) {
    LineTime time;
    const double character = character_seconds(rate);
    time.wire_and_programming = SYNC_BYTES * character;
    for (const LoggedFrame& frame : logged_frames(log)) {
        const bool write = frame.code == WRITE_FRAME;
        const int bytes = 6 + (write ? PAGE : 0) + (write ? 1 : PAGE);
        time.wire_and_programming += bytes * character + (write ? PROGRAM_MS / 1000 : 0);
        time.pauses += (write ? WRITE_PAUSES_MS : READ_PAUSE_MS) / 1000;
        time.reads += write ? 0 : 1;
    }
    return time;
}

// A chip holding our firmware for `rate`, as the build assembled it.
Flash firmware_chip(int rate) { return read_flash_file(FIRMWARE_DIR "/bootloader_" + std::to_string(rate) + ".bin"); }

Flash with_bootloader_of(Flash chip, const Flash& bootloader) {
    std::copy(bootloader.begin() + APPLICATION_END, bootloader.end(), chip.begin() + APPLICATION_END);
    return chip;
}

// How a run was paced, told by its time on the board's clock: the fixed
// pauses exactly, or none but a look of two character times after each
// read, or (a chip whose first identifying page is ours, its second not)
// the pauses but for the first read's, a look in its place.
enum class Paced { by_pauses, by_replies, by_pauses_after_the_first_read };

void expect_paced(const InProcessResult& result, const std::string& log, int rate, Paced paced) {
    const LineTime time = line_time(log, rate);
    const double look = 2 * character_seconds(rate);
    if (paced != Paced::by_replies) {
        const double first_read = paced == Paced::by_pauses ? READ_PAUSE_MS / 1000 : look;
        EXPECT_NEAR(result.seconds, time.wire_and_programming + time.pauses - READ_PAUSE_MS / 1000 + first_read, 1e-6)
            << log;
        return;
    }
    const double least = time.wire_and_programming + time.reads * look;
    EXPECT_GE(result.seconds, least - 1e-6);
    EXPECT_LE(result.seconds, least + time.reads * 1e-6);
}

class ReplyPacing : public InProcess {
protected:
    // A board holding `chip`, with its own programming time named.
    ScriptedBoard board_holding(const Flash& chip, std::vector<std::string> options = {}) {
        const std::string file = dir.file("chip-" + std::to_string(boards_++) + ".bin");
        write_flash_file(file, chip);
        options.insert(options.end(), {"--flash-in", file, "--program-ms", "9"});
        return ScriptedBoard(options);
    }

    // A whole application area of code, as a flash's worth of bytes.
    std::string full_application() {
        Bytes code(JUMP_CHECK_ADDRESS, 0);
        for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::copy(std::begin(APP_JUMP), std::end(APP_JUMP), code.begin());
        application = host_image({{0x0000, code}});
        return dir.write("full.hex", intel_hex({{0x0000, code}}));
    }

    Flash application;

private:
    int boards_ = 0;
};

// Only a chip whose bootloader area holds one of our images, byte for byte
// in the pages read, is paced by its replies: the run's time is the line's
// and the chip's own, with none of the fixed pauses. Every other keeps the
// pauses exactly, and prints what it always printed.
TEST_F(ReplyPacing, OnlyOurFirmwareIsPacedByItsReplies) {
    const std::string app = full_application();
    Flash erased(FLASH_SIZE, 0xFF);
    const Flash foreign = with_bootloader_of(firmware_chip(115200), before);
    const struct {
        const char* name;
        Flash chip;
        int rate;
        std::vector<std::string> options;
        Paced paced;
        int identifying_reads;
    } rows[] = {
        {"ours_at_115200", firmware_chip(115200), 115200, {}, Paced::by_replies, 2},
        {"ours_at_19200", firmware_chip(19200), 19200, {}, Paced::by_replies, 2},
        // The image for the other rate on a board whose crystal gives this one.
        {"ours_for_another_rate", firmware_chip(19200), 115200, {}, Paced::by_replies, 2},
        {"another_bootloader", foreign, 115200, {}, Paced::by_pauses, 1},
        {"erased_bootloader_area", with_bootloader_of(firmware_chip(115200), erased), 115200, {}, Paced::by_pauses, 1},
        {"forced", firmware_chip(115200), 115200, {"-P"}, Paced::by_pauses, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBoard board = board_holding(row.chip);
        std::vector<std::string> arguments{PORT_ARGUMENT, "-b" + std::to_string(row.rate)};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        arguments.push_back(app);
        const InProcessResult result = run_in_process(board, arguments);
        EXPECT_EQ(result.out, clean_write_and_verify_output(application));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(board.flash(), programmed(row.chip, application));
        EXPECT_EQ(count_of(board.log_text(), "frame 62 78 02 c0 06 38"), std::min(row.identifying_reads, 1));
        EXPECT_EQ(count_of(board.log_text(), "frame 62 78 02 80 07 77"), std::max(row.identifying_reads - 1, 0));
        expect_paced(result, board.log_text(), row.rate, row.paced);
        const LineTime time = line_time(board.log_text(), row.rate);
        RecordProperty(row.name,
                       format("%.3f s, wire and programming %.3f s", result.seconds, time.wire_and_programming));
    }
}

// The identifying pages, byte by byte: our image one byte off anywhere in
// them is no image of ours. Off in the second page only, the first read
// (ours) goes on without its pause, the second keeps it. A byte off
// elsewhere in the area is not looked at.
TEST_F(ReplyPacing, OneByteOffInAPageReadIsAnotherBootloader) {
    const std::string app = dir.write("app.hex", intel_hex(TWO_PAGE_APPLICATION));
    const Flash ours = firmware_chip(115200);
    const auto run_on = [&](const Flash& chip) {
        ScriptedBoard board = board_holding(chip);
        const InProcessResult result = run_in_process(board, {PORT_ARGUMENT, FAST, "-v", app});
        return std::make_pair(result, board.log_text());
    };
    const struct {
        int page;
        Paced paced;
    } pages[] = {{0x06C0, Paced::by_pauses}, {0x0780, Paced::by_pauses_after_the_first_read}};
    for (const auto& [page, paced] : pages) {
        for (int address = page; address < page + PAGE; ++address) {
            SCOPED_TRACE(format("%04x", address));
            const auto [result, log] = run_on(with_bit_flipped(ours, address));
            expect_paced(result, log, 115200, paced);
        }
    }
    for (const int address : {0x06E0, 0x0700, 0x07A0, 0x07FF}) {
        SCOPED_TRACE(format("%04x, not read", address));
        const auto [result, log] = run_on(with_bit_flipped(ours, address));
        expect_paced(result, log, 115200, Paced::by_replies);
    }
}

// A reply handed on byte by byte as it crosses the line (the scripted
// board, like a pseudo-terminal) wakes the tool a few times, not once a
// byte (a page's reply is 32): it rests while the rest of the reply
// crosses, and loses no time by it. A reply handed on whole after a hold
// (an adapter's timer), whose waits are the hold's, is taken whole. Either
// way the backup is the chip's.
TEST_F(ReplyPacing, AReplyWakesTheToolAFewTimesNotOnceAByte) {
    const std::string backup = dir.file("backup.hex");
    Flash expected = firmware_chip(115200);
    std::fill(expected.begin() + APPLICATION_END, expected.end(), ERASED);
    // The wait for the first byte, the rests (5 ms at most each), the
    // wait for the last, the look for a stray byte after it.
    constexpr int MOST_WAKE_UPS_PER_READ = 12;
    const struct {
        const char* name;
        int rate;
        std::vector<std::string> options;
    } rows[] = {
        {"byte_by_byte_at_115200", 115200, {}},
        {"byte_by_byte_at_19200", 19200, {}},
        {"held_back_whole", 115200, {"--reply-hold", "16"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBoard board = board_holding(firmware_chip(115200), row.options);
        const InProcessResult result =
            run_in_process(board, {PORT_ARGUMENT, "-b" + std::to_string(row.rate), "-rp", backup});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(flash_of_hex_file(backup), expected);
        if (!row.options.empty()) continue;
        EXPECT_LE(board.wake_ups(), line_time(board.log_text(), row.rate).reads * MOST_WAKE_UPS_PER_READ);
        expect_paced(result, board.log_text(), row.rate, Paced::by_replies);
    }
}

// A line that is noisy from the first reply on (a stray byte right after
// every reply, or a little later, ahead of the next one, or three): the
// noise shows in the look after the first identifying read, or shifts the
// second's reply, reply pacing never begins, and every write, verify and read-back comes out right, a shifted
// reply read again, never taken.
TEST_F(ReplyPacing, NoisyFromTheFirstReplyOnKeepsThePauses) {
    const std::string app = full_application();
    const std::string backup = dir.file("backup.hex");
    const std::vector<std::string> faults[] = {{"--stray-byte", "0.05"}, {"--stray-byte", "0.3"}, {"--garbage"}};
    for (const std::vector<std::string>& fault : faults) {
        SCOPED_TRACE(fault.back());
        ScriptedBoard writer = board_holding(firmware_chip(115200), fault);
        const InProcessResult written = run_in_process(writer, {PORT_ARGUMENT, FAST, app});
        EXPECT_TRUE(written.out.ends_with("Verify Ok.\n")) << written.out;
        EXPECT_EQ(written.status, 0);
        EXPECT_EQ(writer.flash(), programmed(firmware_chip(115200), application));

        ScriptedBoard reader = board_holding(writer.flash(), fault);
        const InProcessResult read = run_in_process(reader, {PORT_ARGUMENT, FAST, "-rp", backup});
        EXPECT_EQ(read.status, 0) << read.out;
        Flash expected(FLASH_SIZE, ERASED);
        std::copy_n(writer.flash().begin(), APPLICATION_END, expected.begin());
        EXPECT_EQ(flash_of_hex_file(backup), expected) << "a shifted reply in the backup";
    }
}

// The scripted board's line with one byte of noise put in it, once: ahead of
// the reply to the `nth` frame of command `code`, right after the host has
// taken that reply, or, for a write, while the board programs its page. It
// also keeps the rule reply pacing must never break: no frame goes out while
// the board still programs the last page written, as a real chip, halted for
// the programming, would lose its bytes.
class OneNoisyByte final : public ByteLink {
public:
    enum class Where { before_the_reply, after_the_reply, while_programming };
    OneNoisyByte(ScriptedBoard& board, int rate, int code, int nth, Where where, std::uint8_t noise = 0x55)
        : board_(board), rate_(rate), code_(code), nth_(nth), where_(where), noise_(noise) {}

    bool frame_while_programming = false;

    void open(const std::string& port_text, int baud_rate) override { board_.open(port_text, baud_rate); }
    void close() override { board_.close(); }
    void set_rate(int baud_rate) override { board_.set_rate(baud_rate); }
    void write(const std::uint8_t* bytes, int n) override {
        const bool frame = n >= 6 && bytes[0] == 'b' && bytes[1] == 'x';
        if (frame && board_.seconds() < programmed_at_) frame_while_programming = true;
        board_.write(bytes, n);
        if (!frame) return;
        if (bytes[2] == WRITE_FRAME)
            programmed_at_ = board_.seconds() + n * character_seconds(rate_) + PROGRAM_MS / 1000;
        if (bytes[2] == code_ && ++frames_ == nth_) {
            if (where_ == Where::while_programming) {
                const std::chrono::nanoseconds on_the_wire(1'000'000'000LL * 10 / rate_ * n);
                due_ = board_.now() + on_the_wire + INTO_THE_PROGRAMMING;
            } else {
                armed_ = true;
            }
        }
        if (armed_ && where_ == Where::before_the_reply) waiting_ = true;
    }
    int read(std::uint8_t* destination, int n) override {
        come_due();
        if (!waiting_) {
            const int got = board_.read(destination, n);
            // The reply taken: the byte comes after it.
            if (armed_ && where_ == Where::after_the_reply && got > 0 && board_.pending() == 0) waiting_ = true;
            return got;
        }
        destination[0] = noise_;
        waiting_ = armed_ = false;
        return n == 1 ? 1 : 1 + board_.read(destination + 1, n - 1);
    }
    int pending() override {
        come_due();
        return board_.pending() + (waiting_ ? 1 : 0);
    }
    void discard_input() override {
        if (waiting_) waiting_ = armed_ = false;
        board_.discard_input();
    }
    using ByteLink::wait_for_input;
    void wait_for_input(std::chrono::microseconds limit) override {
        come_due();
        if (waiting_) return;
        if (due_) limit = std::min(limit, std::chrono::ceil<std::chrono::microseconds>(*due_ - board_.now()));
        board_.wait_for_input(limit);
        come_due();
    }
    std::chrono::nanoseconds now() override { return board_.now(); }
    bool set_modem_lines(bool active) override { return board_.set_modem_lines(active); }
    void pause(int milliseconds) override { board_.pause(milliseconds); }
    void rest(std::chrono::microseconds wait) override { board_.rest(wait); }
    void pause_answering_interrupts(int milliseconds) override { board_.pause_answering_interrupts(milliseconds); }
    void interrupt_point() override { board_.interrupt_point(); }

private:
    // How far into the page's programming the byte comes: the frame has
    // crossed, and the chip is halted for a while yet.
    static constexpr std::chrono::milliseconds INTO_THE_PROGRAMMING{1};

    void come_due() {
        if (!due_ || board_.now() < *due_) return;
        waiting_ = true;
        due_.reset();
    }

    ScriptedBoard& board_;
    int rate_;
    int code_;
    int nth_;
    Where where_;
    std::uint8_t noise_;
    std::optional<std::chrono::nanoseconds> due_;
    int frames_ = 0;
    double programmed_at_ = 0;
    bool armed_ = false;
    bool waiting_ = false;
};

// One byte of noise where none should be ends reply pacing there, and the
// JSON lines say that the fixed pauses took over: taken for a write's
// acknowledge, or waiting after it before the next frame (the next frame
// then waits for the page); an acknowledge sooner than the chip can send
// one, while the page programs or before the frame has even crossed (the
// next frame waits for the real one), a refusal before the frame has
// crossed, or one while the page programs (the real acknowledge that
// follows it is taken); ahead of a read's reply (which it shifts: the reply is read
// again); after the first identifying read, in the look for a stray byte
// that replaces its pause, before reply pacing began.
TEST_F(ReplyPacing, OneNoisyByteEndsReplyPacing) {
    const std::string app = full_application();
    using Where = OneNoisyByte::Where;
    const struct {
        const char* name;
        int rate;
        int code;
        int nth;
        Where where;
        std::uint8_t noise;
    } rows[] = {
        {"taken_for_an_acknowledge", 115200, WRITE_FRAME, 5, Where::before_the_reply, 0x55},
        {"after_an_acknowledge", 115200, WRITE_FRAME, 5, Where::after_the_reply, 0x55},
        {"an_acknowledge_while_the_page_programs", 115200, WRITE_FRAME, 5, Where::while_programming, 'A'},
        {"an_acknowledge_while_the_page_programs_at_19200", 19200, WRITE_FRAME, 5, Where::while_programming, 'A'},
        {"an_acknowledge_before_the_frame_crossed", 115200, WRITE_FRAME, 5, Where::before_the_reply, 'A'},
        {"a_refusal_before_the_frame_crossed", 19200, WRITE_FRAME, 5, Where::before_the_reply, 'C'},
        {"a_refusal_while_the_page_programs", 115200, WRITE_FRAME, 5, Where::while_programming, 'C'},
        {"protected_while_the_page_programs_at_19200", 19200, WRITE_FRAME, 5, Where::while_programming, 'P'},
        {"ahead_of_a_verify_read", 115200, READ_FRAME, 10, Where::before_the_reply, 0x55},
        {"after_the_first_identifying_read", 115200, READ_FRAME, 1, Where::after_the_reply, 0x55},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Flash chip = firmware_chip(row.rate);
        ScriptedBoard board = board_holding(chip);
        OneNoisyByte line(board, row.rate, row.code, row.nth, row.where, row.noise);
        const std::string rate = "-b" + std::to_string(row.rate);
        const InProcessResult result = run_in_process(line, board, {"--json", PORT_ARGUMENT, rate, app});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_FALSE(line.frame_while_programming);
        EXPECT_EQ(board.flash(), programmed(chip, application));
        EXPECT_EQ(count_of(result.out, "\"event\":\"pacing\""), 2) << result.out;
        EXPECT_EQ(count_of(result.out, "\"why\":\"noise\""), 1) << result.out;
        // A stray acknowledge or refusal gives way to the real acknowledge.
        if (row.noise == 'A' || row.noise == 'C' || row.noise == 'P') {
            EXPECT_EQ(count_of(result.out, "\"reply\":65"), count_of(result.out, "\"reply\":")) << result.out;
        }
    }
}

// With reply pacing and pages left alone, every state the chip goes
// through, cut short after any frame, keeps the safety rules, and a second
// run over what was left flashes the file whole.
TEST_F(ReplyPacing, EveryCutKeepsTheSafetyRules) {
    const std::string app = dir.write("app.hex", intel_hex(THREE_PAGE_APPLICATION));
    const Flash image = host_image(THREE_PAGE_APPLICATION);
    const Flash ours = firmware_chip(115200);
    const Flash old_chip = old_application_chip(ours);
    const Flash written = programmed(old_chip, image);
    // Already right but for one page: the rest is left alone.
    const Flash one_page_off = with_bit_flipped(written, GUARD_ADDRESS + 5);
    for (const Flash& chip : {old_chip, one_page_off}) {
        ScriptedBoard whole = board_holding(chip);
        ASSERT_EQ(run_in_process(whole, {PORT_ARGUMENT, FAST, app}).status, 0);
        const int frames = static_cast<int>(logged_frames(whole.log_text()).size());
        for (int cut = 1; cut < frames; ++cut) {
            SCOPED_TRACE(
                format("%s, hung up after frame %d", chip == old_chip ? "old application" : "one page off", cut));
            ScriptedBoard board = board_holding(chip, {"--hangup-after", std::to_string(cut)});
            EXPECT_EQ(run_in_process(board, {PORT_ARGUMENT, FAST, app}).status, 1);
            EXPECT_EQ(state_violations(chip, states_after_writes(chip, board.log_text())), std::vector<std::string>{});
            const Flash left = board.flash();
            EXPECT_TRUE(left == chip || left == written || !starts_an_application(left))
                << "a chip that starts half an application";
            ScriptedBoard again = board_holding(left);
            const InProcessResult second = run_in_process(again, {PORT_ARGUMENT, FAST, app});
            EXPECT_TRUE(second.out.ends_with("Verify Ok.\n")) << second.out;
            EXPECT_EQ(again.flash(), written);
        }
    }
}

}  // namespace
}  // namespace vorla
