// vorlaFlash flashing the project's own bootloader firmware on the virtual
// chip, natively or as the Windows build under Wine: the applications written,
// verified and read back at both firmware rates, then started by the run
// command and by a reset, their own text arriving on the serial line.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "support/expected_run.hpp"
#include "support/hex_text.hpp"
#include "support/process.hpp"
#include "support/raw_line.hpp"
#include "support/sample_applications.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"
#include "support/virtual_chip.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;

constexpr int APPLICATION_VECTOR = 0x06BE;
constexpr int APPLICATION_RATE = 19200;  // what the sample applications print at
const int FIRMWARE_RATES[] = {19200, 115200};
// The bootloader's wait for a host after reset, the text, and some slack.
constexpr auto BOOT_TEXT_LIMIT = 3s;
constexpr auto SILENCE_WATCHED = 2500ms;
constexpr auto LINE_QUIET = 50ms;  // many characters' time at any rate the tests use
// Far beyond the slowest run here (a whole-flash read at 19200 Bd takes some
// 3 s), so that a tool that hangs on the line fails the case instead of
// holding up the suite.
constexpr auto TOOL_RUN_LIMIT = 30s;

void put_word(Flash& flash, int address, std::uint16_t word) {
    flash[address] = static_cast<std::uint8_t>(word & 0xFF);
    flash[address + 1] = static_cast<std::uint8_t>(word >> 8);
}

// The jump in the slot, its complement in the check word before it.
void put_start_jump(Flash& flash, std::uint16_t jump) {
    put_word(flash, APPLICATION_VECTOR, jump);
    put_word(flash, APPLICATION_VECTOR - 2, static_cast<std::uint16_t>(~jump));
}

// The chip's whole flash after the tool has written `app_hex`: the firmware
// image, the application's pages, the bootloader jump at word 0 and the
// relocated jump at 0x06BE with its check at 0x06BC.
Flash expected_flash(int rate, const std::string& app_hex, std::uint16_t relocated_word) {
    Flash application = flash_of_hex_file(app_hex);
    put_word(application, 0, 0xC35F);
    put_start_jump(application, relocated_word);
    Flash flash = flash_of_hex_file(bootloader_image(rate));
    for (int page : used_pages(application)) std::copy_n(application.begin() + page, PAGE, flash.begin() + page);
    return flash;
}

// What the application's text looks like in the chip's log.
std::string said(const Application& app) { return "application says \"" + app.text + "\\r\\n\""; }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ChipEndToEnd : public ::testing::TestWithParam<std::tuple<Application, int>> {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;

    ProcessResult run(const VirtualChip& chip, int rate, std::vector<std::string> arguments) {
        const PortMapping port = tool.connect(chip);
        arguments.insert(arguments.begin(), {port.argument(), "-b" + std::to_string(rate)});
        ProcessOptions options;
        options.limit = TOOL_RUN_LIMIT;
        return tool.run(arguments, options);
    }
};

TEST_P(ChipEndToEnd, FlashesReadsBackAndStartsTheApplication) {
    const auto& [app, rate] = GetParam();
    const std::string app_hex = app.name == "HelloUartC" ? std::string(VORLA_SOURCE_DIR "/examples/hello_uart.hex")
                                                         : build_application(dir, app);
    ASSERT_FALSE(HasFatalFailure());
    const Flash expected = expected_flash(rate, app_hex, app.relocated_word);
    VirtualChip chip(bootloader_image(rate));

    const ProcessResult written = run(chip, rate, {app_hex});
    EXPECT_EQ(written.status, 0) << written.out << written.err << chip.log_text();
    EXPECT_EQ(written.out, write_and_verify_output(used_pages(expected)));
    EXPECT_EQ(written.err, "");

    // The host has spoken, so the bootloader is still there for the next run.
    const std::string read_back = dir.file("read_back.hex");
    const ProcessResult read = run(chip, rate, {"-B", "-rp", read_back});
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(hex_bytes(flash_of_hex_file(read_back)), hex_bytes(expected));

    // Our firmware, identified on the chip: every run here is paced by its
    // replies.
    const ProcessResult verified = run(chip, rate, {"--json", "-v", app_hex});
    EXPECT_NE(
        verified.out.find("{\"event\":\"pacing\",\"pacing\":\"replies\",\"why\":\"identified\",\"firmware_rate\":" +
                          std::to_string(rate) + "}"),
        std::string::npos)
        << verified.out;

    // The run command starts the application without a reset.
    const ProcessResult started = run(chip, rate, {"-r"});
    EXPECT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_EQ(started.out + started.err, "");
    EXPECT_TRUE(chip.await_log(said(app), BOOT_TEXT_LIMIT)) << chip.log_text();

    // After a reset the bootloader finds no host and starts the application,
    // whose text comes down the line at its own rate.
    const RawLine line(chip.terminal(), APPLICATION_RATE);
    // What the application said when the run command started it may still be
    // reaching the terminal, garbled at the rate the terminal was left at.
    line.drain_until_quiet(LINE_QUIET);
    chip.reset();
    const std::string text = text_of(line.receive(app.text.size() + 2, BOOT_TEXT_LIMIT));
    EXPECT_EQ(text, app.text + "\r\n") << chip.log_text();

    // The chip lost no character while its CPU stood still for a page.
    EXPECT_EQ(count_of(chip.log_text(), "(overrun"), 0) << chip.log_text();
    EXPECT_EQ(hex_bytes(chip.stop()), hex_bytes(expected));
}

INSTANTIATE_TEST_SUITE_P(Applications, ChipEndToEnd,
                         ::testing::Combine(::testing::ValuesIn(SAMPLE_APPLICATIONS),
                                            ::testing::ValuesIn(FIRMWARE_RATES)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "At" + std::to_string(std::get<1>(info.param));
                         });

// The application of tests/apps, which greets at the line's rate after a
// while, flashed at 115200 Bd paced by the firmware's replies and started:
// it says its text, and the chip lost no character on the way.
TEST(ChipReplyPacing, LateGreetingAt115200) {
    constexpr int RATE = 115200;
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;
    const std::string app_hex = build_for_target(dir, "late_greeting", VORLA_SOURCE_DIR "/tests/apps/late_greeting.c",
                                                 {"-Os", "-DBAUD=115200"}, "ihex");
    ASSERT_FALSE(HasFatalFailure());
    VirtualChip chip(bootloader_image(RATE));
    const PortMapping port = tool.connect(chip);
    ProcessOptions options;
    options.limit = TOOL_RUN_LIMIT;
    const ProcessResult result = tool.run({port.argument(), "-b" + std::to_string(RATE), "-r", app_hex}, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err << chip.log_text();
    EXPECT_TRUE(result.out.ends_with("Verify Ok.\n")) << result.out;
    EXPECT_TRUE(chip.await_log("application says \"hello at 115200\\r\\n\"", BOOT_TEXT_LIMIT)) << chip.log_text();
    EXPECT_EQ(count_of(chip.log_text(), "(overrun"), 0) << chip.log_text();
}

// A character of noise that reaches the host as a page's erase begins, one
// the firmware sends only once the page is written: taken for the
// acknowledge, it would send the next frame into the chip while its CPU is
// halted, and the real acknowledge would pass for that frame's reply. It is
// too soon to be one: the tool waits for the real acknowledge, the chip
// loses no character, and the rest of the run keeps the fixed pauses.
TEST(ChipReplyPacing, AnAcknowledgeWhileAPageProgramsIsNoise) {
    const ToolUnderTest& tool = ToolUnderTest::instance();
    const std::string app_hex = VORLA_SOURCE_DIR "/examples/hello_uart.hex";
    for (const int rate : FIRMWARE_RATES) {
        SCOPED_TRACE(rate);
        VirtualChip chip(bootloader_image(rate), {"--host-noise", "2:41"});
        const PortMapping port = tool.connect(chip);
        ProcessOptions options;
        options.limit = TOOL_RUN_LIMIT;
        const ProcessResult result =
            tool.run({port.argument(), "-b" + std::to_string(rate), "--json", app_hex}, options);
        EXPECT_EQ(result.status, 0) << result.out << result.err << chip.log_text();
        EXPECT_EQ(count_of(chip.log_text(), "noise to the host: 41"), 1) << chip.log_text();
        EXPECT_EQ(count_of(result.out, "\"why\":\"noise\""), 1) << result.out;
        EXPECT_EQ(count_of(chip.log_text(), "(overrun"), 0) << chip.log_text();
        EXPECT_EQ(count_of(chip.log_text(), "lost"), 0) << chip.log_text();
    }
}

// A board whose application runs after a reset (the bootloader waited for a
// host in vain) and reports its measurements on the line: a read-back gets
// the application's text, which must not pass for the chip's flash, nor
// replace the backup.
TEST(ChipTalkingApplication, ReadBackOfItsTextFails) {
    TempDir dir;
    const std::string line_text = "T=23.5C n=197";
    const std::string talker_hex =
        build_for_target(dir, "Talker", VORLA_SOURCE_DIR "/tests/boot_on_cpu/uart_text_app.S",
                         {"-nostartfiles", "-DENTRY_RCALL", "-DREPEAT", "-DTEXT=\"" + line_text + "\\r\\n\""}, "ihex");
    ASSERT_FALSE(HasFatalFailure());
    const ToolUnderTest& tool = ToolUnderTest::instance();
    VirtualChip chip(bootloader_image(APPLICATION_RATE));
    const auto run = [&](std::vector<std::string> arguments) {
        const PortMapping port = tool.connect(chip);
        arguments.insert(arguments.begin(), {port.argument(), "-b" + std::to_string(APPLICATION_RATE)});
        ProcessOptions options;
        options.limit = TOOL_RUN_LIMIT;
        return tool.run(arguments, options);
    };
    const ProcessResult written = run({talker_hex});
    ASSERT_EQ(written.status, 0) << written.out << written.err << chip.log_text();

    chip.reset();
    ASSERT_TRUE(chip.await_log("application says \"" + line_text, BOOT_TEXT_LIMIT)) << chip.log_text();
    const std::string old_backup_text = ":020000040000FA\n:00000001FF\n";
    const std::string backup = dir.write("backup.hex", old_backup_text);
    const ProcessResult read = run({"-B", "-rp", backup});

    // The line never goes quiet between reads, which no bootloader does: the
    // read stops after the first page instead of asking each page again.
    const std::string progress = "0000\r";
    const std::string unread = format("Read Error. pages not read=%d\n", FLASH_SIZE / PAGE - 1);
    const std::string not_the_flash = "Read Error. the answers were not the chip's flash (word 0 = ";
    const std::string partial_note = ", not the bootloader jump): the board may not be in its bootloader\n" + backup +
                                     " was left as it was; what was read is in " + backup + ".partial\n";
    EXPECT_EQ(read.status, 1) << read.out;
    EXPECT_EQ(read.err, "Reading...\n");
    EXPECT_TRUE(read.out.starts_with(progress + unread + not_the_flash)) << read.out;
    EXPECT_TRUE(read.out.ends_with(partial_note)) << read.out;
    EXPECT_EQ(read.out.size(), progress.size() + unread.size() + not_the_flash.size() + 4 + partial_note.size())
        << read.out;
    EXPECT_EQ(read_file(backup), old_backup_text);
    // What was read is the application's text, in the first page alone. It
    // may begin with a character that was already on its way when the port
    // was set to the line's rate, and arrived garbled as one or more bytes,
    // as it would on a board: from the first line end on, every byte of the
    // page is the text's; the pages after it were never asked for.
    const Flash partial = flash_of_hex_file(backup + ".partial");
    const auto first_page_end = partial.begin() + PAGE;
    const std::string characters = line_text + "\r\n";
    const auto first_line_end = std::find(partial.begin(), first_page_end, '\n');
    ASSERT_LT(first_line_end - partial.begin(), static_cast<std::ptrdiff_t>(characters.size() + 2))
        << hex_bytes(partial);
    EXPECT_TRUE(std::all_of(first_line_end, first_page_end, [&](std::uint8_t b) {
        return characters.find(static_cast<char>(b)) != std::string::npos;
    })) << hex_bytes(partial);
    EXPECT_TRUE(std::all_of(first_page_end, partial.end(), [](std::uint8_t b) { return b == 0xFF; }))
        << hex_bytes(partial);
    chip.stop();
}

// The negative control: the same images with the application's jump copied
// to 0x06BE as it was, its offset not adjusted (with its own check). The
// chip runs something, but
// the application's text never comes.
TEST(ChipNegativeControl, UnadjustedJumpNeverPrints) {
    TempDir dir;
    for (const Application& app : SAMPLE_APPLICATIONS) {
        const std::string app_hex = build_application(dir, app);
        ASSERT_FALSE(HasFatalFailure());
        Flash flash = expected_flash(APPLICATION_RATE, app_hex, app.relocated_word);
        put_start_jump(flash, app.reset_word);
        const std::string flash_in = dir.file(app.name + ".bin");
        write_flash_file(flash_in, flash);
        VirtualChip chip(flash_in);
        const RawLine line(chip.terminal(), APPLICATION_RATE);
        const std::string text = text_of(line.receive(app.text.size(), SILENCE_WATCHED));
        EXPECT_EQ(text.find(app.text), std::string::npos) << app.name;
        EXPECT_EQ(chip.log_text().find(said(app)), std::string::npos) << app.name << "\n" << chip.log_text();
    }
}

// While page 0 is rewritten the tool's guard holds a jump into the
// bootloader at both 0x0020 and 0x0022. An erased word executes as
// "sbrs r31,7": a chip whose word 0 a power cut tore into another
// instruction runs on from word 1, and with bit 7 of r31 set it skips every
// other word, 0x0020 among them. Here word 0 is left as "ldi r31,0xFF"
// (0xEFFF: of the jump's zero bits only bit 12 cleared), the rest of page 0
// erased, as the power cut after page 0's erase leaves it. The old
// application behind the guard is an endless loop in every word, which
// never answers a frame.
TEST(ChipPageZeroGuard, ErasedPageChainFromWordOneReachesTheBootloader) {
    constexpr int RATE = 115200;
    constexpr int PAGE_ZERO_ERASE = 3;  // after the slot's page and the guard's
    constexpr std::uint16_t LDI_R31_FF = 0xEFFF, RJMP_TO_ITSELF = 0xCFFF;
    constexpr int OLD_CODE_START = 0x0040, OLD_CODE_END = 0x06A0;
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;
    const std::string app_hex = build_application(dir, SAMPLE_APPLICATIONS.front());
    ASSERT_FALSE(HasFatalFailure());
    Flash old_chip = flash_of_hex_file(bootloader_image(RATE));
    for (int address = OLD_CODE_START; address < OLD_CODE_END; address += 2)
        put_word(old_chip, address, RJMP_TO_ITSELF);
    const std::string old_flash = dir.file("old.bin");
    write_flash_file(old_flash, old_chip);
    VirtualChip cut_chip(old_flash, {"--power-cut", "erased:" + std::to_string(PAGE_ZERO_ERASE)});
    {
        const PortMapping port = tool.connect(cut_chip);
        ProcessOptions options;
        options.limit = TOOL_RUN_LIMIT;
        options.while_running = [&cut_chip](pid_t child, const std::atomic<bool>& running) {
            while (running && !cut_chip.await_log("power cut:", LINE_QUIET)) {
            }
            if (running) ::kill(child, SIGKILL);
        };
        tool.run({port.argument(), "-b" + std::to_string(RATE), app_hex}, options);
    }
    ASSERT_TRUE(cut_chip.await_log("power cut: page 0000 erased, not written", LINE_QUIET)) << cut_chip.log_text();
    Flash flash = cut_chip.stop();
    EXPECT_EQ(hex_bytes(Flash(flash.begin() + 0x0020, flash.begin() + 0x0024)), "4f c3 4e c3")
        << "rjmp to 0x06C0 from 0x0020 and from 0x0022";
    put_word(flash, 0, LDI_R31_FF);
    const std::string flash_in = dir.file("torn_page_zero.bin");
    write_flash_file(flash_in, flash);
    VirtualChip chip(flash_in);
    const RawLine line(chip.terminal(), RATE);
    line.send(frame(2, 0x06C0));
    EXPECT_EQ(hex_bytes(line.receive(PAGE, BOOT_TEXT_LIMIT)),
              hex_bytes(Flash(flash.begin() + 0x06C0, flash.begin() + 0x06E0)))
        << "the bootloader answers\n"
        << chip.log_text();
}

// A copy of the repository as far as examples/Makefile needs it: examples/
// with the sources, and the native tool where a build leaves it.
class ExampleCheckout {
public:
    ExampleCheckout() {
        std::filesystem::create_directories(examples_);
        for (const char* name : {"Makefile", "hello_uart.c"})
            std::filesystem::copy_file(std::string(VORLA_SOURCE_DIR "/examples/") + name, examples_ / name);
        std::filesystem::create_directories(dir_.file("build"));
        std::filesystem::create_symlink(ToolUnderTest::instance().native_program(), dir_.file("build/vorlaFlash"));
    }
    std::string file(const std::string& name) const { return (examples_ / name).string(); }

    // make in examples/ with a PATH that has no vorlaFlash, as on a machine
    // where the tool was only built.
    ProcessResult make(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment = {}) const {
        std::vector<std::string> command{"env", "PATH=/usr/bin:/bin"};
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), {"make", "--no-print-directory", "-C", examples_.string()});
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_process(command, TOOL_RUN_LIMIT);
    }

private:
    TempDir dir_;
    std::filesystem::path examples_ = dir_.file("examples");
};

// examples/Makefile as an AVR user runs it, on a copy of the example: the
// application built with avr-gcc, flashed by `make flash` at both rates with
// the tool this repository built, and the whole flash saved by `make backup`.
TEST(ExampleMakefile, FlashesAndBacksUpTheVirtualChip) {
    if (ToolUnderTest::instance().under_wine()) GTEST_SKIP() << "make runs the native tool";
    const Application& hello = *std::find_if(std::begin(SAMPLE_APPLICATIONS), std::end(SAMPLE_APPLICATIONS),
                                             [](const Application& app) { return app.name == "HelloUartC"; });
    for (const int rate : FIRMWARE_RATES) {
        SCOPED_TRACE(rate);
        const ExampleCheckout checkout;
        VirtualChip chip(bootloader_image(rate));
        const auto make = [&](const std::string& goal) {
            return checkout.make({goal, "PORT=" + chip.terminal(), "BAUD=" + std::to_string(rate)});
        };

        const ProcessResult built = make("all");
        EXPECT_EQ(built.status, 0) << built.out << built.err;
        EXPECT_NE(built.out.find("hello_uart: 210 of 1724 bytes of the application area (12%)\n"), std::string::npos)
            << "the size against the application area\n"
            << built.out;
        EXPECT_TRUE(std::filesystem::exists(checkout.file("hello_uart.elf")));
        const Flash expected = expected_flash(rate, checkout.file("hello_uart.hex"), hello.relocated_word);
        EXPECT_EQ(hex_bytes(flash_of_hex_file(checkout.file("hello_uart.hex"))),
                  hex_bytes(flash_of_hex_file(VORLA_SOURCE_DIR "/examples/hello_uart.hex")))
            << "the committed build of the example";

        const ProcessResult flashed = make("flash");
        EXPECT_EQ(flashed.status, 0) << flashed.out << flashed.err << chip.log_text();
        EXPECT_NE(flashed.out.find(write_and_verify_output(used_pages(expected))), std::string::npos) << flashed.out;

        const ProcessResult saved = make("backup");
        EXPECT_EQ(saved.status, 0) << saved.out << saved.err;
        EXPECT_EQ(hex_bytes(flash_of_hex_file(checkout.file("backup.hex"))), hex_bytes(expected));
        EXPECT_EQ(hex_bytes(chip.stop()), hex_bytes(expected));
    }
}

// The README's board (auto-reset on DTR) running its application: RESET=1
// passes -R, and make flash writes and verifies it again.
TEST(ExampleMakefile, ResetOptionFlashesABoardWhoseApplicationRuns) {
    if (ToolUnderTest::instance().under_wine()) GTEST_SKIP() << "make runs the native tool";
    const ExampleCheckout checkout;
    VirtualChip chip(bootloader_image(APPLICATION_RATE), {}, {.modem_lines = true, .auto_reset = "dtr"});
    const std::vector<std::string> goal{"flash", "PORT=" + chip.terminal(), "RESET=1"};
    const ProcessResult first = checkout.make(goal, chip.modem_environment());
    ASSERT_EQ(first.status, 0) << first.out << first.err << chip.log_text();
    chip.reset();
    ASSERT_TRUE(chip.await_log("application says", BOOT_TEXT_LIMIT + 2s)) << chip.log_text();
    const ProcessResult again = checkout.make(goal, chip.modem_environment());
    EXPECT_EQ(again.status, 0) << again.out << again.err << chip.log_text();
    EXPECT_NE(again.out.find(" -R hello_uart.hex\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("Verify Ok.\n"), std::string::npos) << again.out;
}

// An application larger than the area below the bootloader stops make with
// its size, before anything could be flashed.
TEST(ExampleMakefile, ApplicationThatDoesNotFitStopsMake) {
    const ExampleCheckout checkout;
    std::ofstream(checkout.file("big.c")) << "#include <avr/pgmspace.h>\n"
                                             "const char big[1800] PROGMEM = {1};\n"
                                             "int main(void) { return pgm_read_byte(&big[3]); }\n";
    const ProcessResult result = checkout.make({"flash", "TARGET=big", "PORT=/dev/null"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("big does not fit: 1866 bytes, the application area below the bootloader holds 1724\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("vorlaFlash -c"), std::string::npos) << "nothing flashed\n" << result.out;
}

// Without a port, make says what to give and touches no port.
TEST(ExampleMakefile, FlashWithoutAPortSaysWhatToGive) {
    TempDir dir;
    for (const char* name : {"Makefile", "hello_uart.c"})
        std::filesystem::copy_file(std::string(VORLA_SOURCE_DIR "/examples/") + name, dir.file(name));
    const ProcessResult result = run_process({"make", "--no-print-directory", "-C", dir.path(), "flash"});
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("Give the board's port: make flash PORT=/dev/ttyUSB0 (PORT=3 for COM3)"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace vorla
