// The real vorlaFlash binary against the simulated device over a
// pseudo-terminal, natively or as the Windows build under Wine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "support/expected_run.hpp"
#include "support/hex_text.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::string_literals;

constexpr const char* FAST = "-b115200";
const std::string SAMPLE_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";

// The sample application as the device must hold it after a write: its bytes
// from an independent HEX reader, the jump at 0 moved to 0x06BE (0xCCB3) with
// its complement at 0x06BC.
Flash expected_sample_flash(const Flash& device_before) {
    Flash image = flash_of_hex_file(SAMPLE_HEX);
    EXPECT_EQ(image[0], 0x12);  // rjmp +0x12 words: the table's known case
    EXPECT_EQ(image[1], 0xC0);
    image[0] = 0x5F;
    image[1] = 0xC3;
    image[0x06BC] = 0x4C;
    image[0x06BD] = 0x33;
    image[0x06BE] = 0xB3;
    image[0x06BF] = 0xCC;
    Flash expected = device_before;
    for (int page : used_pages(image, APPLICATION_END))
        std::copy(image.begin() + page, image.begin() + page + PAGE, expected.begin() + page);
    return expected;
}

class EndToEnd : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;

    // Runs the tool against a fresh device with `device_options`.
    ProcessResult run(SimulatedDevice& device, std::vector<std::string> arguments,
                      std::chrono::milliseconds limit = std::chrono::seconds(300)) {
        const PortMapping port = tool.connect(device);
        arguments.insert(arguments.begin(), port.argument());
        ProcessOptions options;
        options.limit = limit;
        return tool.run(arguments, options);
    }
    std::string sample_flash_file() {
        const std::string path = dir.file("sample.bin");
        write_flash_file(path, expected_sample_flash(default_device_flash()));
        return path;
    }
};

// ---- the link alone -------------------------------------------------------

TEST_F(EndToEnd, BootAloneSendsSyncAndRunFrame) {
    SimulatedDevice device;
    const ProcessResult result = run(device, {"-r"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    device.stop();
    EXPECT_EQ(device.log_text(), std::string(SYNC_LINES) + "frame 62 78 03 00 00 fd -> ok\ntx 52\n");
}

// -r succeeds only when the bootloader says it started the application:
// the run command's every reply, in process now (scripted_board_test.cpp,
// InProcess.RunCommandsReplyDecides); BootAloneSendsSyncAndRunFrame keeps
// the started one on the real line.

// A mistyped -r, or a read-back without a file, must not turn into a write or
// pass for a backup: refused before the port is opened.
TEST_F(EndToEnd, CommandLinesRefusedBeforeThePortOpens) {
    const std::string backup = dir.write("backup.hex", intel_hex({{0x0000, {0x12, 0xC0, 0x01, 0x02}}}));
    const std::string unknown_r = " (-r starts the application; -rp, -re or -rf read the flash back)\n";
    const std::string example_port = tool.under_wine() ? "-c3" : "-c/dev/ttyUSB0";
    const struct {
        std::vector<std::string> arguments;
        std::string err;
    } rows[] = {
        {{FAST, "-rb", backup}, "Fatal: unknown option -rb" + unknown_r},
        {{FAST, "-rx", SAMPLE_HEX}, "Fatal: unknown option -rx" + unknown_r},
        {{FAST, "-rpx", backup}, "Fatal: unknown option -rpx" + unknown_r},
        {{FAST, "-B", "-rp"}, "Fatal: -rp needs a file name to read the flash into\n"},
        {{FAST, "-re"}, "Fatal: -re needs a file name to read the flash into\n"},
        // A value that is no number is refused, not guessed.
        {{"-mabc", "-r", SAMPLE_HEX}, "Fatal: -mabc: the rate must be a whole number of Bd (as -m115200)\n"},
        {{"-bfast", "-r"}, "Fatal: -bfast: the rate must be a whole number of Bd (as -b115200)\n"},
        {{FAST, "-R99999999", "-r"},
         "Fatal: -R99999999: the wait after the reset must be a whole number of ms from 0 to 10000\n"},
        // Nothing after the file name is dropped: the chip is not written
        // when the user asked only to compare, nor the file overwritten.
        {{FAST, SAMPLE_HEX, "-v"},
         "Fatal: -v comes after the file name " + SAMPLE_HEX + ": put the options first, and name one file\n"},
        {{FAST, "-rp", backup, "-B"},
         "Fatal: -B comes after the file name " + backup + ": put the options first, and name one file\n"},
        // A space after -c: the port would be read as the HEX file.
        {{FAST, "-c", backup}, "Fatal: -c needs its port glued to it, with no space: " + example_port + "\n"},
        {{FAST, "-w", "-rp", backup},
         "Fatal: -rp and -w ask for two jobs: -rp reads the flash into the file, -w writes the file to the chip; "
         "give one\n"},
        {{FAST, "-v", "-rf", backup},
         "Fatal: -rf and -v ask for two jobs: -rf reads the flash into the file, -v only compares the file with "
         "the chip; give one\n"},
        // The page's command line is checked as a run's.
        {{"-g", "-bfast"}, "Fatal: -bfast: the rate must be a whole number of Bd (as -b115200)\n"},
        {{"-g", FAST, "-rx"}, "Fatal: unknown option -rx" + unknown_r},
        // The page is given its job in the browser: -R beside -g would be
        // dropped without a word.
        {{"-g", "-R"},
         "Fatal: -g serves the page, which is given its file and its job in the browser: -R would not be used\n"},
    };
    const std::string backup_text = read_file(backup);
    for (const auto& row : rows) {
        SimulatedDevice device;
        const ProcessResult result = run(device, row.arguments);
        EXPECT_EQ(result.status, 1) << row.arguments[1];
        EXPECT_EQ(result.out, "") << row.arguments[1];
        EXPECT_EQ(result.err, row.err) << row.arguments[1];
        EXPECT_EQ(device.stop(), default_device_flash()) << row.arguments[1];
        EXPECT_EQ(device.log_text(), "") << row.arguments[1] << ": nothing sent";
        EXPECT_EQ(read_file(backup), backup_text) << row.arguments[1];
    }
}

// An option letter the tool does not know is named, and the run goes on.
TEST_F(EndToEnd, UnknownOptionIsWarnedAndIgnored) {
    const Flash expected = expected_sample_flash(default_device_flash());
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, "-z42", "-x", SAMPLE_HEX});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Warning: unknown option -z42 ignored\nWarning: unknown option -x ignored\n");
    EXPECT_EQ(result.out, write_and_verify_output(used_pages(expected, APPLICATION_END)));
    EXPECT_EQ(device.stop(), expected);
}

// -p selects the port, as the usage text says; -c wins when both are given.
TEST_F(EndToEnd, PSelectsThePortUnlessCIsGiven) {
    const struct {
        const char* name;
        bool with_c;
    } rows[] = {{"p_alone", false}, {"c_wins_over_p", true}};
    for (const auto& row : rows) {
        SimulatedDevice device;
        const PortMapping port = tool.connect(device);
        const std::string port_text = port.argument().substr(2);  // after "-c"
        const std::vector<std::string> arguments = row.with_c ? std::vector<std::string>{"-p77", port.argument(), "-r"}
                                                              : std::vector<std::string>{"-p" + port_text, "-r"};
        const ProcessResult result = tool.run(arguments);
        EXPECT_EQ(result.status, 0) << row.name << result.err;
        EXPECT_EQ(result.out + result.err, "") << row.name;
        device.stop();
        EXPECT_EQ(device.log_text(), std::string(SYNC_LINES) + "frame 62 78 03 00 00 fd -> ok\ntx 52\n") << row.name;
    }
}

TEST_F(EndToEnd, PortThatCannotBeOpened) {
    const std::string long_text(300, '1');
    struct Case {
        std::string port_argument;
        std::string named;
    };
    std::vector<Case> cases = {
        {"-c77", "COM77"},
        {"-c12", "COM12"},
        {"-c" + long_text, "COM" + long_text},
    };
    // A device path longer than any name the system takes.
    const std::string long_path = "/dev/" + std::string(300, 'x');
    if (!tool.under_wine()) cases.push_back({"-c" + long_path, long_path});
    for (const auto& c : cases) {
        const ProcessResult result = tool.run({c.port_argument, "-r"});
        EXPECT_EQ(result.status, 1) << c.named;
        EXPECT_EQ(result.out, "") << c.named;
        EXPECT_EQ(result.err, "Can't Open COM Port (" + c.named + ":).\nThe port does not exist.\n" + tool.port_list());
    }
}

TEST_F(EndToEnd, UsageWithoutWork) {
    const char* usage =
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
    const std::vector<std::vector<std::string>> cases = {
        {},         {"-h", "-r", "app.hex"},    {"-c3"}, {"-B"}, {"-v"}, {"-w"}, {"-i"}, {"-h"}, {"-?"},
        {"--help"}, {"--help", "-r", "app.hex"}};
    for (const auto& arguments : cases) {
        const ProcessResult result = tool.run(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(EndToEnd, VersionIsTheProjects) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "-r", "app.hex"}}) {
        const ProcessResult result = tool.run(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "vorlaFlash " VORLA_PROJECT_VERSION "\n");
        EXPECT_EQ(result.err, "");
    }
    // A long option the tool does not know is no request for help.
    const ProcessResult unknown = tool.run({"--verbose"});
    EXPECT_EQ(unknown.err, "Warning: unknown option --verbose ignored\n");
}

// ---- write and verify -----------------------------------------------------

TEST_F(EndToEnd, WritesAndVerifiesARealApplication) {
    const Flash before = default_device_flash();
    SimulatedDevice device;
    const ProcessResult result = run(device, {SAMPLE_HEX});
    const Flash after = device.stop();
    const Flash expected = expected_sample_flash(before);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, write_and_verify_output(used_pages(expected, APPLICATION_END)));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(std::equal(after.begin() + APPLICATION_END, after.end(), before.begin() + APPLICATION_END))
        << "the bootloader area must stay untouched";
}
// The lines a terminal shows of `written`: what each line's last carriage
// return left, without the blanks that cleared a longer line. The terminal
// turns "\n" into "\r\n"; under Wine the console host also draws with
// control sequences of its own (the cursor hidden and shown, lines cleared).
std::vector<std::string> screen_lines(const std::string& written) {
    static const std::regex control_sequence("\x1b\\[[0-9;?]*[A-Za-z]");
    static const std::regex line_end("\r+\n");
    const std::string text = std::regex_replace(std::regex_replace(written, control_sequence, ""), line_end, "\n");
    std::vector<std::string> shown;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = line.substr(line.rfind('\r') + 1);
        shown.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
    return shown;
}

// On a terminal each pass shows one line rewritten in place, ending on a
// line of its own at 100 % with its time; the lines scripts read keep their
// words. To a pipe (every other row) the output stays as it was.
TEST_F(EndToEnd, ProgressOnATerminal) {
    SimulatedDevice device;
    const PortMapping port = tool.connect(device);
    LiveProcess run(tool.command({port.argument(), FAST, SAMPLE_HEX}), Endpoint::null, Endpoint::terminal);
    const ProcessResult result = run.finish(std::chrono::seconds(120));
    device.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> shown = screen_lines(result.out);
    const std::regex finished(
        R"((Writing|Verifying) \.\.\. [0-9a-f]{4} \[#{16}\] 100%  (\d+)/\2 pages  \d+ B/s  in \d+\.\d\d s)");
    std::vector<std::string> passes;
    for (const std::string& line : shown) {
        std::smatch match;
        if (std::regex_match(line, match, finished)) passes.push_back(match[1]);
    }
    // The sample's slot page is put back, and verified, after the rest.
    EXPECT_EQ(passes, (std::vector<std::string>{"Writing", "Verifying", "Writing", "Verifying"})) << result.out;
    EXPECT_EQ(count_of(result.out, "ACK=41(A)"), 10) << result.out;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "Verify Ok.");
    // No progress line left half-drawn among the lines that stay.
    for (const std::string& line : shown)
        EXPECT_TRUE(line.find('%') == std::string::npos || line.find("100%") != std::string::npos) << line;
}

// What a terminal shows between line ends and carriage returns.
std::vector<std::string> drawn_pieces(const std::string& out) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : out) {
        if (c != '\r' && c != '\n') {
            piece += c;
            continue;
        }
        if (!piece.empty()) pieces.push_back(piece);
        piece.clear();
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// At a 40-column terminal (the tool its foreground job) every update fits
// short of the last column, and after a resize to 30 the lines follow it.
TEST_F(EndToEnd, ProgressFitsANarrowTerminalAndFollowsAResize) {
    if (tool.under_wine()) GTEST_SKIP() << "no Windows console on a pseudo-terminal under Wine";
    constexpr std::size_t NARROW = 40;
    constexpr std::size_t NARROWER = 30;
    // The last pass (the slot page put back, and its verify) and the verdict.
    constexpr std::size_t LAST_PIECES = 4;
    SimulatedDevice device;
    const PortMapping port = tool.connect(device);
    LiveProcess run(tool.command({port.argument(), SAMPLE_HEX}), Endpoint::own_terminal, Endpoint::own_terminal,
                    NARROW);
    ASSERT_TRUE(run.await_output("%", std::chrono::seconds(60)));
    run.resize(24, NARROWER);
    const ProcessResult result = run.finish(std::chrono::seconds(120));
    device.stop();
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> pieces = drawn_pieces(result.out);
    ASSERT_GT(pieces.size(), LAST_PIECES);
    for (const std::string& piece : pieces) EXPECT_LT(piece.size(), NARROW) << piece;
    for (std::size_t at = pieces.size() - LAST_PIECES; at < pieces.size(); ++at)
        EXPECT_LT(pieces[at].size(), NARROWER) << pieces[at];
    EXPECT_EQ(pieces.back(), "Verify Ok.");
}

// -q: the results and the errors, nothing of the passes.
TEST_F(EndToEnd, QuietShowsOnlyResultsAndErrors) {
    {
        SimulatedDevice device;
        const ProcessResult result = run(device, {FAST, "-q", SAMPLE_HEX});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "Verify Ok.\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(device.stop(), expected_sample_flash(default_device_flash()));
    }
    {
        SimulatedDevice device({"--corrupt", "0x0042"});
        const ProcessResult result = run(device, {FAST, "-q", "-r", SAMPLE_HEX});
        const Flash image = flash_of_hex_file(SAMPLE_HEX);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, format("Verify Error in 0042 : write %02x", image[0x42]) +
                                  format(" != read %02x\n", image[0x42] ^ 1) + "Verify Error. errors=1\n" +
                                  HELD_BACK_LINE);
        device.stop();
    }
    {
        SimulatedDevice device;
        const std::string backup = dir.file("backup.hex");
        const ProcessResult result = run(device, {FAST, "-q", "-rp", backup});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(std::filesystem::exists(backup));
        device.stop();
    }
}

// A name in letters of no single Windows code page (Cyrillic and Greek): the
// Windows build gets its arguments in the process's code page, which its
// manifest makes UTF-8; without that they would arrive as '?'.
TEST_F(EndToEnd, FileNameOutsideTheLocalCodePage) {
    const std::string app = dir.file("\u043f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u0435-\u03b1.hex");
    std::filesystem::copy_file(SAMPLE_HEX, app);
    SimulatedDevice device;
    const ProcessResult result = run(device, {app});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out,
              write_and_verify_output(used_pages(expected_sample_flash(default_device_flash()), APPLICATION_END)));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(device.stop(), expected_sample_flash(default_device_flash()));
}

// Spellings that must do exactly what the plain file name does.
TEST_F(EndToEnd, EquivalentCommandLinesWriteTheSame) {
    const Flash expected = expected_sample_flash(default_device_flash());
    const std::string out = write_and_verify_output(used_pages(expected, APPLICATION_END));
    const std::vector<std::vector<std::string>> cases = {
        {FAST, "-w", SAMPLE_HEX}, {FAST, "-i", "x", SAMPLE_HEX}, {FAST, "--", SAMPLE_HEX}};
    for (const auto& arguments : cases) {
        SimulatedDevice device;
        const ProcessResult result = run(device, arguments);
        EXPECT_EQ(result.status, 0) << arguments[1];
        EXPECT_EQ(result.out, out) << arguments[1];
        EXPECT_EQ(device.stop(), expected) << arguments[1];
        EXPECT_EQ(device.log_text().find("62 78 03"), std::string::npos) << "no run command";
    }
}

TEST_F(EndToEnd, VerifyOnlyWritesNothing) {
    const Flash before = default_device_flash();
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, "-v", SAMPLE_HEX});
    EXPECT_EQ(device.stop(), before);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count_of(device.log_text(), "frame 62 78 01"), 0);
    EXPECT_EQ(result.out.rfind("\n", 0), 0u) << "the verify pass starts with a newline";
    EXPECT_NE(result.out.find("Verify Error in 0002 : write 22 != read ff\n"), std::string::npos) << result.out;
}

TEST_F(EndToEnd, VerifyOnlyOfMatchingDevicePasses) {
    SimulatedDevice device({"--flash-in", sample_flash_file()});
    const ProcessResult result = run(device, {FAST, "-v", SAMPLE_HEX});
    EXPECT_EQ(result.status, 0);
    std::string expected_out = "\n";
    for (int page : used_pages(device.stop(), APPLICATION_END)) expected_out += format("Verifying ... %04x\r", page);
    EXPECT_EQ(result.out, expected_out + "Verify Ok.\n");
}

TEST_F(EndToEnd, BootCommandComesLast) {
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, "-r", SAMPLE_HEX});
    EXPECT_EQ(result.status, 0);
    device.stop();
    const std::vector<std::string> log = device.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "frame 62 78 03 00 00 fd -> ok");
    EXPECT_EQ(log.back(), "tx 52");
    EXPECT_EQ(count_of(device.log_text(), "62 78 03"), 1);
}

// It would rewrite page 0 of the application with the bare bootloader jump.
TEST_F(EndToEnd, EndRecordOnlyIsRefused) {
    SimulatedDevice device;
    const std::string empty = dir.write("empty.hex", ":00000001FF\n");
    const ProcessResult result = run(device, {FAST, empty});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Fatal: HEX file holds no data for this flash:" + empty + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(device.stop(), default_device_flash());
    EXPECT_EQ(device.log_text(), "") << "refused before the port opened";
}

TEST_F(EndToEnd, ThreeDifferingBytes) {
    SimulatedDevice device({"--corrupt", "0x0042,0x0045,0x005f"});
    const ProcessResult result = run(device, {FAST, "-r", SAMPLE_HEX});
    const Flash image = flash_of_hex_file(SAMPLE_HEX);
    EXPECT_EQ(result.status, 1);
    const std::string errors =
        format("Verify Error in 0042 : write %02x", image[0x42]) + format(" != read %02x\n", image[0x42] ^ 1);
    EXPECT_NE(result.out.find(errors), std::string::npos) << result.out;
    EXPECT_EQ(count_of(result.out, "Verify Error in "), 3);
    // A half-programmed application is not started, and its jump was held back.
    EXPECT_TRUE(result.out.ends_with("Verify Error. errors=3\n" + std::string(HELD_BACK_LINE))) << result.out;
    device.stop();
    EXPECT_EQ(count_of(device.log_text(), "62 78 03"), 0) << "no run command";
}

// A run that will fail on its input never opens the port: the board is
// neither reset (-R) nor sent the sync bytes that keep it in its bootloader.
TEST_F(EndToEnd, InputIsCheckedBeforeThePortOpens) {
    const std::string missing = dir.file("missing.hex");
    const std::string broken = dir.write("broken.hex", ":0200000012C02C\n:020020000102DC\n:00000001FF\n");
    const std::string joined = dir.write("joined.hex", ":0200000012C02C:00000001FF\n");
    const std::string erased_vector = dir.write("erased-vector.hex", intel_hex({{0x0000, {0xFF, 0xFF, 0x01, 0x02}}}));
    // Once cut at the NUL and taken for a comment: page 0x0100 was never
    // written, and the run ended "Verify Ok.".
    const std::string hidden = dir.write("hidden.hex", ":0200000012C02C\n\0:0401000001020304F1\n:00000001FF\n"s);
    // Byte 0 alone became the jump b1cf that no file held.
    const std::string half_jump = dir.write("half-jump.hex", intel_hex({{0x0000, {0x12}}, {0x0002, {0x11, 0x22}}}));
    // No chip of this kind holds them: "Verify Ok." would claim what is not.
    const std::string beyond = dir.write("beyond.hex", intel_hex({{0x0000, {0x12, 0xC0}}, {0x0800, {0x01}}}));
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        std::string err;
    } rows[] = {
        {{missing}, "Fatal: can't open file:" + missing + "\n", ""},
        {{"-R", "-r", missing}, "Fatal: can't open file:" + missing + "\n", ""},
        {{"-R", broken}, "HEX RECORD Checksum Error!\n", broken + ":2: \":020020000102DC\"\n"},
        {{"-v", joined},
         "HEX RECORD Format Error! (text after its checksum)\n",
         joined + ":1: \":0200000012C02C:00000001FF\"\n"},
        {{"-R", "-r", erased_vector}, "Fatal: the application's reset vector is erased: it would never start\n", ""},
        {{half_jump}, "Fatal: half a reset jump: the file gives byte 0000 but not 0001\n", ""},
        {{"-v", beyond},
         "Fatal: HEX data beyond the 2048-byte flash, first at 0800 (EEPROM data? objcopy -R .eeprom leaves it "
         "out):" +
             beyond + "\n",
         ""},
        {{hidden},
         "HEX RECORD Format Error! (a NUL or other control byte)\n",
         hidden + ":2: \"\\x00:0401000001020304F1\"\n"},
    };
    for (const auto& row : rows) {
        SimulatedDevice device;
        const ProcessResult result = run(device, row.arguments);
        EXPECT_EQ(result.status, 1) << row.arguments[0];
        EXPECT_EQ(result.out, row.out) << row.arguments[0];
        EXPECT_EQ(result.err, row.err) << row.arguments[0];
        EXPECT_EQ(device.stop(), default_device_flash());
        EXPECT_EQ(device.log_text(), "") << row.arguments[0] << ": nothing sent";
    }
}

// ---- what the HEX file is read from ------------------------------------------

// "-" is standard input: `avr-objcopy -O ihex app.elf /dev/stdout |
// vorlaFlash -c3 -` writes and verifies as the file itself does.
TEST_F(EndToEnd, StandardInputIsTheFileForADash) {
    SimulatedDevice device;
    const PortMapping port = tool.connect(device);
    LiveProcess run(tool.command({port.argument(), FAST, "-"}), Endpoint::pipe, Endpoint::pipe);
    run.send(read_file(SAMPLE_HEX));
    run.close_input();
    const ProcessResult result = run.finish(std::chrono::seconds(120));
    const Flash expected = expected_sample_flash(default_device_flash());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(tool.under_wine() ? without_carriage_returns_before_newlines(result.out) : result.out,
              write_and_verify_output(used_pages(expected, APPLICATION_END)));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(device.stop(), expected);
}

// A device is no file: /dev/zero, a serial port or a terminal would be read
// for ever (and a port is a board's). Refused before a byte is read, and
// before the port is opened.
TEST_F(EndToEnd, DeviceAsTheFileIsRefused) {
    SimulatedDevice other_board;
    std::vector<std::string> devices = {"NUL"};
    if (!tool.under_wine()) devices = {"/dev/zero", other_board.terminal()};
    for (const std::string& named : devices) {
        SimulatedDevice device;
        const ProcessResult result = run(device, {FAST, named}, std::chrono::seconds(10));
        EXPECT_EQ(result.status, 1) << named;
        EXPECT_EQ(result.out, "Fatal: a device, not a HEX file:" + named + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(device.stop(), default_device_flash());
        EXPECT_EQ(device.log_text(), "") << named << ": nothing sent";
    }
    other_board.stop();
    EXPECT_EQ(other_board.log_text(), "") << "the board named as the file got nothing";
    // Standard input at a terminal: nothing would ever end the file.
    if (tool.under_wine()) return;  // Wine hands the Windows build no terminal as one
    SimulatedDevice device;
    const PortMapping port = tool.connect(device);
    LiveProcess at_terminal(tool.command({port.argument(), FAST, "-"}), Endpoint::terminal, Endpoint::pipe);
    const ProcessResult result = at_terminal.finish(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Fatal: a device, not a HEX file:-\n");
    device.stop();
    EXPECT_EQ(device.log_text(), "");
}

// An input that never ends (`cat /dev/zero | vorlaFlash -`, a FIFO fed
// from /dev/zero) still answers Ctrl+C at once, with the interruption's
// status and line.
TEST_F(EndToEnd, EndlessInputAnswersAnInterrupt) {
    // The feeder ends when the tool has gone and its pipe with it.
    struct sigaction ignore_broken_pipe {};
    ignore_broken_pipe.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore_broken_pipe, &previous);
    const std::string fifo = dir.file("endless.hex");
    std::vector<std::string> inputs = {"-"};
    if (!tool.under_wine() && ::mkfifo(fifo.c_str(), 0600) == 0) inputs.push_back(fifo);
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        SimulatedDevice device;
        const PortMapping port = tool.connect(device);
        const bool piped = input == "-";
        LiveProcess run(tool.command({port.argument(), FAST, input}), piped ? Endpoint::pipe : Endpoint::null,
                        Endpoint::pipe);
        std::atomic<std::size_t> fed{0};
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            const std::string zeros(64 * 1024, '\0');
            // Opening a FIFO waits for its reader.
            const int fd = piped ? -1 : ::open(input.c_str(), O_WRONLY);
            try {
                for (;;) {
                    if (piped) {
                        run.send(zeros);
                    } else if (::write(fd, zeros.data(), zeros.size()) <= 0) {
                        break;
                    }
                    fed += zeros.size();
                }
            } catch (const std::runtime_error&) {
            }
            if (fd >= 0) ::close(fd);
            feeding = false;
        });
        constexpr std::size_t READ_BEFORE_THE_INTERRUPT = 16 * 1024 * 1024;
        while (feeding && fed < READ_BEFORE_THE_INTERRUPT) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(feeding) << "the tool stopped reading after " << fed << " bytes";
        const auto interrupted = std::chrono::steady_clock::now();
        ::kill(run.pid(), SIGINT);
        const ProcessResult result = run.finish(std::chrono::seconds(10));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
        feeder.join();
        EXPECT_LT(seconds, 2.0) << "the interrupt was not answered";
        EXPECT_EQ(result.status, tool.under_wine() ? 1 : 130);
        EXPECT_EQ(without_carriage_returns_before_newlines(result.err),
                  "Interrupted while loading " + input + ": the chip was not changed.\n");
        device.stop();
        EXPECT_EQ(device.log_text(), "") << "nothing sent";
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// -rp names the file as the read target whatever else is asked: -rp -r
// reads the chip back and then starts its application, never writes the
// backup onto the chip.
TEST_F(EndToEnd, ReadBackThenBoot) {
    const std::string flash_in = sample_flash_file();
    for (const auto& options : {std::vector<std::string>{"-rp", "-r"}, std::vector<std::string>{"-r", "-rf"}}) {
        SimulatedDevice device({"--flash-in", flash_in});
        const std::string backup = dir.write("backup.hex", intel_hex({{0x0000, {0x12, 0xC0, 0x01, 0x02}}}));
        const ProcessResult result = run(device, {FAST, options[0], options[1], backup});
        EXPECT_EQ(result.status, 0) << options[0] << options[1];
        EXPECT_EQ(result.err, "Reading...\n");
        const Flash chip = device.stop();
        EXPECT_EQ(chip, expected_sample_flash(default_device_flash())) << "the chip is unchanged";
        Flash application = chip;
        std::fill(application.begin() + APPLICATION_END, application.end(), 0xFF);
        EXPECT_EQ(flash_of_hex_file(backup), application) << "the backup holds the chip";
        EXPECT_EQ(count_of(device.log_text(), "frame 62 78 01"), 0) << "no page written";
        EXPECT_TRUE(device.log_text().ends_with("frame 62 78 03 00 00 fd -> ok\ntx 52\n")) << "started last";
    }
}

// A combined image names the bootloader's bytes: they are compared, never
// written (the bootloader refuses its own pages), with -B too; "Verify
// Ok." only when the chip holds them.
TEST_F(EndToEnd, BootloaderAreaBytesAreComparedNeverWritten) {
    const Flash device_flash = default_device_flash();
    const Bytes chip_bytes = {device_flash[0x06D0], device_flash[0x06D1]};
    const Bytes other_bytes = {static_cast<std::uint8_t>(chip_bytes[0] ^ 0x5A), chip_bytes[1]};
    const std::string differs_line =
        "The chip's bootloader area differs from the file from page 06c0 on: that area is never written (a file "
        "made for another bootloader?)\n";
    const struct {
        const char* name;
        Bytes at_06d0;
        std::vector<std::string> options;
        int status;
    } rows[] = {
        {"equal", chip_bytes, {}, 0},
        {"equal_whole_flash", chip_bytes, {"-B"}, 0},
        {"different", other_bytes, {}, 1},
        {"different_whole_flash", other_bytes, {"-B"}, 1},
        {"different_verify_only", other_bytes, {"-v"}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SimulatedDevice device;
        const std::string hex = dir.write("combined.hex", intel_hex({{0x0000, {0x12, 0xC0}}, {0x06D0, row.at_06d0}}));
        std::vector<std::string> arguments = {FAST};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        arguments.push_back(hex);
        const ProcessResult result = run(device, arguments);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.err, "");
        const bool verify_only = row.options == std::vector<std::string>{"-v"};
        if (row.status == 0) {
            EXPECT_TRUE(result.out.ends_with("Verifying ... 06a0\rVerifying ... 06c0\rVerify Ok.\n")) << result.out;
        } else {
            // Verifying only, the chip's empty slot differs as well.
            const std::string compared =
                format("Verify Error in 06d0 : write %02x != read %02x\n", other_bytes[0], chip_bytes[0]) +
                "Verifying ... 06c0\rVerify Error. errors=";
            EXPECT_NE(result.out.find(compared), std::string::npos) << result.out;
            EXPECT_TRUE(result.out.ends_with(differs_line)) << result.out;
        }
        const Flash after = device.stop();
        EXPECT_TRUE(std::equal(after.begin() + APPLICATION_END, after.end(), device_flash.begin() + APPLICATION_END));
        // The chip's page 0 is the file's already (the bootloader jump,
        // erased bytes): the moved jump's page with the jump erased, and
        // again; nothing from 0x06C0 on. The bootloader page is read once
        // to identify the bootloader, and once after the rest.
        EXPECT_EQ(count_of(device.log_text(), "frame 62 78 01"), verify_only ? 0 : 2);
        EXPECT_EQ(count_of(device.log_text(), "frame 62 78 01 c0 06"), 0);
        EXPECT_EQ(count_of(device.log_text(), "frame 62 78 02 c0 06"), IDENTIFYING_FRAMES + 1);
    }
}

// ---- the moved jump's slot ------------------------------------------------

struct WriteFrame {
    int address;
    Bytes data;
    bool operator==(const WriteFrame&) const = default;
};

void PrintTo(const WriteFrame& frame, std::ostream* out) {
    *out << format("%04x:", frame.address);
    for (std::uint8_t byte : frame.data) *out << format(" %02x", byte);
}

// The write frames in the device's log, in the order they came:
// "frame 62 78 01 <low> <high> <check> data <32 bytes> -> ok".
std::vector<WriteFrame> write_frames(const std::vector<std::string>& log) {
    std::vector<WriteFrame> frames;
    for (const std::string& line : log) {
        if (!line.starts_with("frame 62 78 01 ")) continue;
        std::istringstream words(line.substr(std::string("frame 62 78 01 ").size()));
        unsigned low = 0, high = 0, check = 0;
        std::string data_word;
        words >> std::hex >> low >> high >> check >> data_word;
        WriteFrame frame{static_cast<int>(low | high << 8), {}};
        for (unsigned byte = 0; frame.data.size() < PAGE && words >> byte;)
            frame.data.push_back(static_cast<std::uint8_t>(byte));
        frames.push_back(frame);
    }
    return frames;
}

WriteFrame frame_of(const Flash& image, int page) {
    return {page, Bytes(image.begin() + page, image.begin() + page + PAGE)};
}

// Every frame in the device's log, in the order they came, as "r0020" for a
// page read and "w06a0" for a page write.
// The identifying read of the bootloader's first page, before the frames of
// every write.
const std::string IDENTIFYING_ORDER = "r06c0 ";

std::string frame_order(const std::vector<std::string>& log) {
    std::string order;
    for (const std::string& line : log) {
        unsigned code = 0, low = 0, high = 0;
        if (std::sscanf(line.c_str(), "frame 62 78 %x %x %x", &code, &low, &high) != 3) continue;
        if (!order.empty()) order += ' ';
        order += format("%c%04x", code == 1 ? 'w' : code == 2 ? 'r' : 'x', low | high << 8);
    }
    return order;
}

// Until the moved jump's page goes out whole the chip holds no application
// jump: that page goes first with the jump erased, then page 0x0020 with a
// jump into the bootloader (a reset while page 0 is erased runs into it),
// then every page in address order; all of them are verified, and only then
// the moved jump's page goes out again, whole, and is verified. A page
// 0x0020 the file does not write is read first and put back as it was; a
// file that does not name word 0 is a patch, and page 0 and the jump stay the
// chip's.
TEST_F(EndToEnd, WriteOrder) {
    Flash old_application(FLASH_SIZE);
    for (int address = 0; address < FLASH_SIZE; ++address)
        old_application[address] = static_cast<std::uint8_t>(0x30 + address * 3 % 0x50);
    std::copy(std::begin(BOOT_JUMP), std::end(BOOT_JUMP), old_application.begin());
    const std::string old_chip = dir.file("old.bin");
    write_flash_file(old_chip, old_application);
    const int slot_page = MOVED_JUMP_ADDRESS - MOVED_JUMP_ADDRESS % PAGE;
    const std::string slot = format("w%04x", slot_page);

    const std::map<int, Bytes> four_pages = {{0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01, 0x02}},
                                             {0x0020, {0x07, 0x08, 0x09}},
                                             {0x0040, {0x03, 0x04}},
                                             {MOVED_JUMP_ADDRESS - 4, {0x05, 0x06}}};
    const std::map<int, Bytes> one_page = {{0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01, 0x02}}};
    const std::map<int, Bytes> patch = {{0x0400, {0xAA, 0xBB, 0xCC}}};
    const std::map<int, Bytes> patch_of_the_slots_page = {{slot_page, {0xAA, 0xBB, 0xCC}}};
    const std::string held_back = "Verify Error. errors=1\n" + std::string(HELD_BACK_LINE);
    const struct {
        const char* name;
        std::map<int, Bytes> file;
        std::vector<std::string> device_options;
        std::string frames;
        std::vector<int> verified;  // before the jump goes out
        std::string verdict;        // "" when the jump went out and verified
        Flash flash;                // the device's at the end
    } rows[] = {
        {"file_writes_0020",
         four_pages,
         {},
         "r0000 r0020 r0040 " + slot + " w0020 w0000 w0020 w0040 r0000 r0020 r0040 r06a0 " + slot + " r06a0",
         {0x0000, 0x0020, 0x0040, slot_page},
         "",
         programmed(default_device_flash(), host_image(four_pages))},
        // A one-page application over an older one: 0x0020 holds the old
        // code, and is guarded all the same.
        {"one_page_application_guarded",
         one_page,
         {"--flash-in", old_chip},
         "r0000 r06a0 r0020 " + slot + " w0020 w0000 w0020 r0000 r0020 r06a0 " + slot + " r06a0",
         {0x0000, 0x0020, slot_page},
         "",
         programmed(old_application, host_image(one_page))},
        // The chip answers, but page 0x0040 reads back other than written:
        // the jump never goes out, the slot stays erased.
        {"verify_error_holds_the_jump_back",
         four_pages,
         {"--corrupt", "0x0041"},
         "r0000 r0020 r0040 " + slot + " w0020 w0000 w0020 w0040 r0000 r0020 r0040 r06a0",
         {0x0000, 0x0020, 0x0040, slot_page},
         held_back,
         with_slot_erased(programmed(default_device_flash(), host_image(four_pages)))},
        {"patch_keeps_page_0_and_the_jump",
         patch,
         {"--flash-in", old_chip},
         "r06a0 r0400 " + slot + " w0400 r0400 r06a0 " + slot + " r06a0",
         {0x0400, slot_page},
         "",
         patched(old_application, patch)},
        {"patch_of_the_slots_page_keeps_the_jump",
         patch_of_the_slots_page,
         {"--flash-in", old_chip},
         "r06a0 " + slot + " r06a0 " + slot + " r06a0",
         {slot_page},
         "",
         patched(old_application, patch_of_the_slots_page)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SimulatedDevice device(row.device_options);
        const ProcessResult result = run(device, {FAST, dir.write("app.hex", intel_hex(row.file))});
        std::vector<int> writes;
        for (std::size_t at = row.frames.find('w'); at != std::string::npos; at = row.frames.find('w', at + 1))
            writes.push_back(std::stoi(row.frames.substr(at + 1, 4), nullptr, 16));
        const bool committed = row.verdict.empty();
        if (committed) writes.pop_back();
        std::string verifies;
        for (const int page : row.verified) {
            if (!committed && page == 0x0040) verifies += "Verify Error in 0041 : write 04 != read 05\n";
            verifies += format("Verifying ... %04x\r", page);
        }
        EXPECT_EQ(result.out, write_pass_output(writes, same_reply(writes, ACK_OK)) + "\n" + verifies +
                                  (committed ? commit_output(ACK_OK) + "Verify Ok.\n" : row.verdict));
        EXPECT_EQ(result.status, committed ? 0 : 1);
        EXPECT_EQ(device.stop(), row.flash);
        EXPECT_EQ(frame_order(device.log()), IDENTIFYING_ORDER + row.frames);
    }
}

// The guard and the moved jump's page with its jump erased, byte for byte.
TEST_F(EndToEnd, GuardAndErasedJumpFrames) {
    const std::map<int, Bytes> application = {{0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01, 0x02}},
                                              {0x0020, {0x07, 0x08, 0x09}}};
    const Flash image = host_image(application);
    const int slot_page = MOVED_JUMP_ADDRESS - MOVED_JUMP_ADDRESS % PAGE;
    SimulatedDevice device;
    EXPECT_EQ(run(device, {FAST, dir.write("app.hex", intel_hex(application))}).status, 0);
    device.stop();
    const std::vector<WriteFrame> expected = {frame_of(with_slot_erased(image), slot_page),
                                              frame_of(with_guard(image), 0x0020), frame_of(image, 0x0000),
                                              frame_of(image, 0x0020), frame_of(image, slot_page)};
    EXPECT_EQ(write_frames(device.log()), expected);
}

// The moved jump may not take the place of the application's own data; an
// erased slot is padding, and an image that already starts with the
// bootloader jump (a read-back being restored) is written as it is.
TEST_F(EndToEnd, SlotOfTheMovedJump) {
    const Flash before = default_device_flash();
    Bytes whole_area(APPLICATION_END);
    for (int i = 0; i < APPLICATION_END; ++i) whole_area[i] = static_cast<std::uint8_t>(i % 0xF0);
    std::copy(std::begin(APP_JUMP), std::end(APP_JUMP), whole_area.begin());
    const std::string too_big =
        "Fatal: application too big for the space below the bootloader: data at %04x is where its reset jump goes\n";
    const std::string on_the_check =
        "Fatal: application too big for the space below the bootloader: data at %04x is where its reset jump's check "
        "goes\n";
    const struct {
        std::string name;
        std::map<int, Bytes> application;
        std::string refused;  // the whole output; empty: written and verified
    } rows[] = {
        {"data_in_the_slot",
         {{0x0000, {APP_JUMP[0], APP_JUMP[1]}}, {MOVED_JUMP_ADDRESS, {0x34, 0x12}}},
         format(too_big.c_str(), MOVED_JUMP_ADDRESS)},
        {"data_in_the_slots_high_byte",
         {{0x0000, {APP_JUMP[0], APP_JUMP[1]}}, {MOVED_JUMP_ADDRESS + 1, {0x00}}},
         format(too_big.c_str(), MOVED_JUMP_ADDRESS + 1)},
        {"data_in_the_check_word",
         {{0x0000, {APP_JUMP[0], APP_JUMP[1]}}, {JUMP_CHECK_ADDRESS, {0x4C}}},
         format(on_the_check.c_str(), JUMP_CHECK_ADDRESS)},
        {"data_in_the_check_words_high_byte",
         {{0x0000, {APP_JUMP[0], APP_JUMP[1]}}, {JUMP_CHECK_ADDRESS + 1, {0x33}}},
         format(on_the_check.c_str(), JUMP_CHECK_ADDRESS + 1)},
        {"application_of_1728_bytes", {{0x0000, whole_area}}, format(on_the_check.c_str(), JUMP_CHECK_ADDRESS)},
        {"erased_padding_in_the_slot_and_its_check",
         {{0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01}},
          {JUMP_CHECK_ADDRESS - 2, {0x07, 0x08, ERASED, ERASED, ERASED, ERASED}}},
         ""},
        {"restored_read_back",
         {{0x0000, {BOOT_JUMP[0], BOOT_JUMP[1], 0x01}},
          {JUMP_CHECK_ADDRESS, Bytes(std::begin(MOVED_APP_JUMP), std::end(MOVED_APP_JUMP))}},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Flash image = host_image(row.application);
        SimulatedDevice device;
        const ProcessResult result = run(device, {FAST, dir.write(row.name + ".hex", intel_hex(row.application))});
        EXPECT_EQ(result.err, "");
        if (row.refused.empty()) {
            EXPECT_EQ(result.out, clean_write_and_verify_output(image));
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(device.stop(), programmed(before, image));
        } else {
            EXPECT_EQ(result.out, row.refused);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(device.stop(), before);
            EXPECT_EQ(device.log_text(), "") << "refused before the port opened";
        }
    }
}

// The Windows console hands patterns over unexpanded; the tool's start-up
// expands them as the users' shells on other systems do.
TEST_F(EndToEnd, WildcardPatternNamesTheMatchingFile) {
    if (!tool.under_wine()) GTEST_SKIP() << "the shell expands patterns here";
    dir.write("sample.hex", read_file(SAMPLE_HEX));
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, dir.file("samp*.hex")});
    const Flash expected = expected_sample_flash(default_device_flash());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, write_and_verify_output(used_pages(expected, APPLICATION_END)));
    EXPECT_EQ(device.stop(), expected);
}

TEST_F(EndToEnd, PatternWithoutMatchStaysAsTyped) {
    SimulatedDevice device;
    const std::string pattern = dir.file("nothing*.hex");
    const ProcessResult result = run(device, {FAST, pattern});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Fatal: can't open file:" + pattern + "\n");
}

// ---- read-back --------------------------------------------------------------

TEST_F(EndToEnd, ReadBackSpellingsGiveTheSameFile) {
    const std::string flash_in = sample_flash_file();
    std::string first;
    for (const char* option : {"-rp", "-re", "-rf"}) {
        SimulatedDevice device({"--flash-in", flash_in});
        const std::string out = dir.file(std::string("out") + option + ".hex");
        const ProcessResult result = run(device, {FAST, option, out});
        EXPECT_EQ(result.status, 0) << option;
        EXPECT_EQ(result.err, "Reading...\n");
        std::string progress;
        for (int page = 0; page < APPLICATION_END; page += PAGE) progress += format("%04x\r", page);
        EXPECT_EQ(result.out, progress);
        const std::string text = read_file(out);
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << option;
        Flash application = device.stop();
        std::fill(application.begin() + APPLICATION_END, application.end(), 0xFF);
        EXPECT_EQ(flash_of_hex_file(out), application) << option;
    }
    EXPECT_TRUE(first.starts_with(":020000040000FA\n:100000005FC3"));
    EXPECT_TRUE(first.ends_with(":00000001FF\n"));
    EXPECT_EQ(first.find('\r'), std::string::npos);
}

// A folder deeper than MAX_PATH (260): the manifest declares long paths,
// and a read-back's file is made there as any other file is.
TEST_F(EndToEnd, ReadBackIntoALongPath) {
    constexpr std::size_t LONGER_THAN_MAX_PATH = 300;
    std::string folder = dir.path();
    while (folder.size() < LONGER_THAN_MAX_PATH) folder += "/" + std::string(60, 'f');
    std::filesystem::create_directories(folder);
    const std::string out = folder + "/out.hex";
    // Made new, then replaced: both ways a read-back puts its file there.
    for (const char* time : {"first", "second"}) {
        SCOPED_TRACE(time);
        SimulatedDevice device;
        const ProcessResult result = run(device, {FAST, "-rp", out});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "Reading...\n");
        Flash application = device.stop();
        std::fill(application.begin() + APPLICATION_END, application.end(), 0xFF);
        EXPECT_EQ(flash_of_hex_file(out), application);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1)
        << "nothing but the file is left beside it";
}

// The port as Windows names it, as well as its number: COM7, com7, \\.\COM7.
TEST_F(EndToEnd, WindowsPortNamesOpenThePortTheyName) {
    if (!tool.under_wine()) GTEST_SKIP() << "COM names are the Windows build's";
    for (const std::string prefix : {"COM", "com", "\\\\.\\COM"}) {
        SimulatedDevice device;
        const PortMapping port = tool.connect(device);
        const std::string number = port.argument().substr(std::string("-c").size());
        const std::string out = dir.file("out.hex");
        const ProcessResult result = tool.run({"-c" + prefix + number, FAST, "-rp", out});
        EXPECT_EQ(result.status, 0) << prefix << ": " << result.out << result.err;
        EXPECT_EQ(result.err, "Reading...\n") << prefix;
    }
}

TEST_F(EndToEnd, WholeFlashReadBack) {
    SimulatedDevice device({"--flash-in", sample_flash_file()});
    const std::string out = dir.file("all.hex");
    const ProcessResult result = run(device, {FAST, "-B", "-rp", out});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(flash_of_hex_file(out), device.stop());
    EXPECT_EQ(count_of(device.log_text(), "frame 62 78 02"), IDENTIFYING_FRAMES + FLASH_SIZE / PAGE);
    EXPECT_NE(device.log_text().find("frame 62 78 02 c0 06 38 -> ok"), std::string::npos);
}

// A chip that holds only its bootloader: the application area reads erased,
// the bootloader's page (read to prove who answered) does not.
TEST_F(EndToEnd, ErasedApplicationAreaGivesOnlyFirstAndLastLine) {
    Flash flash = default_device_flash();
    std::fill(flash.begin(), flash.begin() + APPLICATION_END, 0xFF);
    const std::string erased = dir.file("erased.bin");
    write_flash_file(erased, flash);
    SimulatedDevice device({"--flash-in", erased});
    const std::string out = dir.file("out.hex");
    EXPECT_EQ(run(device, {FAST, "-rp", out}).status, 0);
    EXPECT_EQ(read_file(out), ":020000040000FA\n:00000001FF\n");
    device.stop();
    EXPECT_EQ(count_of(device.log_text(), "frame 62 78 02 c0 06 38 -> ok"), IDENTIFYING_FRAMES + 1)
        << "the bootloader's page, read first to identify it and last";
}

// With nothing where the bootloader should be, the answers did not come
// from a bootloader: the run fails, and the file is left as it was.
TEST_F(EndToEnd, WhollyErasedAnswersAreNoChip) {
    const std::string erased = dir.file("erased.bin");
    write_flash_file(erased, Flash(FLASH_SIZE, 0xFF));
    SimulatedDevice device({"--flash-in", erased});
    const std::string out = dir.write("out.hex", ":00000001FF\n");
    const ProcessResult result = run(device, {FAST, "-rp", out});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Read Error. the answers were not the chip's flash (word 0 = ffff"), std::string::npos)
        << result.out;
    EXPECT_EQ(read_file(out), ":00000001FF\n");
}

TEST_F(EndToEnd, OutputFileFailures) {
    struct Case {
        std::string path;
        std::string message;
        int pages_read;
    };
    std::vector<Case> cases = {
        {dir.file("no/such/dir/out.hex"), "Fatal: can't create file:" + dir.file("no/such/dir/out.hex") + "\n", 0}};
    // A full disk on demand exists only natively; Wine's file layer does not
    // pass the device's error on. The first page that fails to go out ends
    // the read, after the identifying read.
    if (!tool.under_wine())
        cases.push_back({"/dev/full", "Fatal: can't write file:/dev/full\n", IDENTIFYING_FRAMES + 1});
    for (const auto& c : cases) {
        SimulatedDevice device;
        const ProcessResult result = run(device, {FAST, "-rp", c.path});
        EXPECT_EQ(result.status, 1) << c.path;
        EXPECT_EQ(result.err, "Reading...\n");
        EXPECT_TRUE(result.out.ends_with(c.message)) << result.out;
        device.stop();
        EXPECT_EQ(count_of(device.log_text(), "frame 62 78 02"), c.pages_read) << c.path;
    }
}

// A board that sends nothing (a wrong port or rate, a board out of its
// bootloader) is given up on after a few frames, within seconds rather than
// a reply budget per page, with what to check; a read-back keeps the old
// file. Each frame is sent again while nothing has come back, so these runs
// end after the same frame three times. Each stage runs in process
// (scripted_board_test.cpp, InProcess.SilentBoardIsGivenUp); the real line
// keeps the slowest row, for the wall-clock bound.
TEST_F(EndToEnd, SilentBoardIsGivenUpWithinSeconds) {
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
        {"write_at_the_default_rate", {app}, no_answer, "", "frame 62 78 02 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("backup.hex", old_backup);
        SimulatedDevice device({"--silent"});
        const ProcessResult result = run(device, row.arguments);
        RecordProperty(row.name, format("%.2f s", result.seconds));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_LT(result.seconds, GIVEN_UP_WITHIN_SECONDS);
        EXPECT_EQ(read_file(backup), old_backup);
        EXPECT_FALSE(std::filesystem::exists(backup + ".partial"));
        device.stop();
        EXPECT_EQ(count_of(device.log_text(), "frame "), 3) << device.log_text();
        EXPECT_EQ(count_of(device.log_text(), IDENTIFYING_READ), IDENTIFYING_READS_OF_A_SILENT_BOARD)
            << device.log_text();
        EXPECT_EQ(count_of(device.log_text(), row.frame), 3 - IDENTIFYING_READS_OF_A_SILENT_BOARD) << device.log_text();
    }
}

// ---- the line itself ---------------------------------------------------------

// How long the tool takes to start and end without touching a port; under
// Wine that alone is far from nothing.
double start_up_seconds() {
    static const double seconds = ToolUnderTest::instance().run({"-h"}).seconds;
    return seconds;
}

// Every byte value in every position a page can carry it: the flow-control
// characters 0x11 and 0x13, CR, LF, NUL, DEL and the bytes with the top bit
// set among them. The first word stays the application's reset jump, and
// the last two words are left erased for the jump and its check to move to.
std::vector<std::uint8_t> every_byte_application() {
    std::vector<std::uint8_t> bytes(APPLICATION_END);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    bytes[0] = 0x12;  // rjmp +0x12 words
    bytes[1] = 0xC0;
    std::fill(bytes.begin() + 0x06BC, bytes.end(), ERASED);
    return bytes;
}

Flash every_byte_flash(const Flash& device_before) {
    Flash expected = device_before;
    const std::vector<std::uint8_t> application = every_byte_application();
    std::copy(application.begin(), application.end(), expected.begin());
    expected[0] = 0x5F;  // the bootloader jump, and the application's moved to 0x06BE
    expected[1] = 0xC3;
    expected[0x06BC] = 0x4C;  // and its complement
    expected[0x06BD] = 0x33;
    expected[0x06BE] = 0xB3;
    expected[0x06BF] = 0xCC;
    return expected;
}

// A board never reset into its bootloader runs its application, which
// talks on the line: its text is no acknowledge, and the run ends at the
// first write with what to do, without a word on what the chip holds.
TEST_F(EndToEnd, TalkingApplicationIsNoBootloader) {
    constexpr double ENDED_WITHIN_SECONDS = 5;
    const std::string talk = "T=23.5C n=197\r\nT=23.6C n=198\r\nT=23.6C n=199\r\n";
    const auto answered = [](const char* what) {
        return std::string("Fatal: the board seems to be running its application, not its bootloader: it answered ") +
               what +
               " with 54 3d (\"T=\"), which no bootloader sends.\n"
               "Reset the board into its bootloader (-R for a board with the auto-reset circuit, or its reset button "
               "just before the run) and run again.\n";
    };
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } rows[] = {
        {{FAST, SAMPLE_HEX}, answered("a write")},
        {{"-r", SAMPLE_HEX}, answered("a write")},
        // Nothing written: page 0 is the chip's own, and its text is no chip's
        // first word (not "Application not started: the chip does not hold
        // what the file says").
        {{FAST, "-v", "-r", SAMPLE_HEX}, "\n" + answered("the read of page 0000")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments[1]);
        SimulatedDevice device({"--application-text", talk});
        const ProcessResult result = run(device, row.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_LT(result.seconds, ENDED_WITHIN_SECONDS);
    }
}

// A board that answered and then goes quiet (its transmit line gone, its
// power lost) is given up on within seconds, with what to check, instead of
// a reply budget for every page left. Every stage on the board's clock:
// InProcess.BoardThatGoesQuiet; here the real line's time.
TEST_F(EndToEnd, BoardThatGoesQuietIsGivenUpOnWithinSeconds) {
    constexpr double GIVEN_UP_WITHIN_SECONDS = 15;
    SimulatedDevice device({"--quiet-after", "2"});
    const ProcessResult result = run(device, {FAST, SAMPLE_HEX});
    RecordProperty("seconds", format("%.2f", result.seconds));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with(std::string(WENT_QUIET_LINES) +
                                     "Pages were sent to be written before it stopped: flash again.\n"))
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_LT(result.seconds, GIVEN_UP_WITHIN_SECONDS);
}

// The device's terminal as the tool finds it, and the line's rate.
class EveryByteValue : public EndToEnd, public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(EveryByteValue, CrossesTheLineBothWays) {
    const auto [line_state, rate] = GetParam();
    const Flash expected = every_byte_flash(default_device_flash());
    const std::string hex = dir.write("every.hex", intel_hex({{0x0000, every_byte_application()}}));

    SimulatedDevice writer({"--line-state", line_state});
    const ProcessResult written = run(writer, {rate, hex});
    EXPECT_EQ(written.status, 0) << written.out << written.err;
    EXPECT_EQ(written.out, write_and_verify_output(used_pages(expected, APPLICATION_END)));
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(writer.stop(), expected);

    const std::string flash_in = dir.file("every.bin");
    write_flash_file(flash_in, expected);
    SimulatedDevice reader({"--line-state", line_state, "--flash-in", flash_in});
    const std::string out = dir.file("every-back.hex");
    const ProcessResult read_back = run(reader, {rate, "-B", "-rp", out});
    EXPECT_EQ(read_back.status, 0) << read_back.out;
    EXPECT_EQ(read_back.err, "Reading...\n");
    EXPECT_EQ(flash_of_hex_file(out), expected);
}

INSTANTIATE_TEST_SUITE_P(LineStates, EveryByteValue,
                         ::testing::Combine(::testing::Values("fresh", "misset"),
                                            ::testing::Values("-b19200", "-b115200")));

// A line whose output is held off for good (a wedged adapter, a flow-control
// stop that never ends) must not hang the run: the write gives up within its
// budget and the port counts as lost.
TEST_F(EndToEnd, StalledLineEndsTheRunWithinItsBound) {
    const std::string read_back = dir.file("read_back.hex");
    const struct {
        std::string name;
        std::string stall_after;
        std::vector<std::string> arguments;
        std::string out;
        std::string err_before_loss;
        std::string err_after_loss;
    } rows[] = {
        // After the identifying read, the three pages compared first, and
        // the first write.
        {"write", std::to_string(IDENTIFYING_FRAMES + 4), {FAST, SAMPLE_HEX}, "ACK=41(A)\nWriting ... 06a0\r", "", ""},
        {"read_back",
         std::to_string(IDENTIFYING_FRAMES + 2),
         {FAST, "-rp", read_back},
         "0000\r0020\r0040\r",
         "Reading...\n",
         read_back + " was not written; what was read is in " + read_back + ".partial\n"},
    };
    // The write's budget for one byte, at most a second and a bit.
    constexpr double WRITE_BOUND_SECONDS = 1.5;
    for (const auto& row : rows) {
        SimulatedDevice device({"--stall-after", row.stall_after});
        const PortMapping port = tool.connect(device);
        std::vector<std::string> arguments = row.arguments;
        arguments.insert(arguments.begin(), port.argument());
        const ProcessResult result = tool.run(arguments);
        EXPECT_EQ(result.out, row.out) << row.name;
        EXPECT_EQ(result.err, row.err_before_loss + lost_port_message(port.argument()) + row.err_after_loss)
            << row.name;
        EXPECT_EQ(result.status, 1) << row.name;
        EXPECT_LT(result.seconds, start_up_seconds() + WRITE_BOUND_SECONDS) << row.name;
    }
}

// A rate the driver does not take ends the run before anything is sent,
// rather than costing a reply wait per page at whatever rate the line had.
// The monitor's rate is checked as the run's, before the port opens, not
// after the write.
TEST_F(EndToEnd, RefusedRate) {
    const struct {
        std::string option;
        std::string rate;
        bool refused;
    } rows[] = {
        {"-b", "0", true},
        {"-b", "-19200", true},
        {"-b", "12", true},
        {"-m", "0", true},
        {"-m", "-5", true},
        {"-m", "12", true},
        // A pseudo-terminal takes any rate; Wine's COM driver only standard ones.
        {"-b", "12345", tool.under_wine()},
    };
    for (const auto& row : rows) {
        SimulatedDevice device;
        const PortMapping port = tool.connect(device);
        const ProcessResult result = tool.run({port.argument(), row.option + row.rate, "-r", SAMPLE_HEX});
        const std::string name = port.argument().substr(2);
        device.stop();
        if (!row.refused) {
            EXPECT_EQ(result.status, 0) << row.rate;
            EXPECT_EQ(result.err, "") << row.rate;
            EXPECT_TRUE(device.log_text().ends_with("frame 62 78 03 00 00 fd -> ok\ntx 52\n"));
            continue;
        }
        EXPECT_EQ(result.status, 1) << row.rate;
        EXPECT_EQ(result.out, "") << row.rate;
        EXPECT_EQ(result.err, "Can't set COM Port (" + (name.starts_with('/') ? name : "COM" + name) + ":) to " +
                                  row.rate + " Bd.\n");
        EXPECT_EQ(device.log_text(), "") << row.rate << ": nothing sent";
    }
}

}  // namespace
}  // namespace vorla
