// The bootloader firmware on the virtual chip as a real board meets it: a
// receive line that nobody drives, the WDTON fuse, an application that wants
// to know why it was reset or that leaves the UART or the EEPROM busy when it
// jumps back into the bootloader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/hex_text.hpp"
#include "support/process.hpp"
#include "support/raw_line.hpp"
#include "support/sample_applications.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_chip.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;

constexpr int RATE = 115200;
constexpr std::uint8_t WRITE = 1, READ = 2, RUN = 3;
constexpr std::uint8_t WRITTEN = 'A', STARTED = 'R';
constexpr int APPLICATION_VECTOR = 0x06BE;
constexpr int APPLICATION_CHECK = 0x06BC;  // the jump's complement
constexpr int BOOTLOADER_PAGE = 0x06C0;
constexpr auto REPLY_LIMIT = 500ms;
// The entry window from reset, and how late past it the application may
// start on a machine that runs the chip in real time.
// (In milliseconds, so that halving it does not round to nothing.)
constexpr std::chrono::milliseconds ENTRY_WAIT = 1s;
constexpr auto START_MARGIN = 500ms;
constexpr auto QUIET_AFTER_TEXT = 50ms;
// The application's text, a watchdog reset and another window.
constexpr auto REPORT_LIMIT = 3s;
// The longest watchdog period, and a little more.
constexpr auto PAST_THE_WATCHDOG = 9s;
const std::string BOARD_APP = VORLA_SOURCE_DIR "/tests/chip_apps/board_app.S";
const std::string FIRMWARE_SOURCE = VORLA_SOURCE_DIR "/firmware/bootloader.S";
constexpr int CLOCK_HZ = 7'372'800;

Bytes page_of(std::uint8_t first) {
    Bytes page(PAGE);
    for (int i = 0; i < PAGE; ++i) page[i] = static_cast<std::uint8_t>(first + i);
    return page;
}

Bytes slice(const Flash& flash, int address) { return Bytes(flash.begin() + address, flash.begin() + address + PAGE); }

void put_word(Flash& flash, int address, std::uint16_t word) {
    flash[address] = static_cast<std::uint8_t>(word & 0xFF);
    flash[address + 1] = static_cast<std::uint8_t>(word >> 8);
}

// The jump in the slot, its complement in the check word before it; the
// erased word erases both.
void put_start_jump(Flash& flash, std::uint16_t jump) {
    put_word(flash, APPLICATION_VECTOR, jump);
    put_word(flash, APPLICATION_CHECK, jump == 0xFFFF ? jump : static_cast<std::uint16_t>(~jump));
}

// The firmware assembled for a rate the build does not make.
Flash firmware_at(const TempDir& dir, int rate) {
    const std::string hex =
        build_for_target(dir, "bootloader_" + std::to_string(rate), FIRMWARE_SOURCE,
                         {"-nostartfiles", "-DF_CPU=" + std::to_string(CLOCK_HZ), "-DBAUD=" + std::to_string(rate),
                          "-Wl,--section-start=.text=0x06C0", "-Wl,--section-start=.boot_jump=0"},
                         "ihex");
    return flash_of_hex_file(hex);
}

// The image with an application of board_app.S laid over it as the tool
// would write it: word 0 keeps the jump into the bootloader, and the
// application's own reset rjmp is moved to 0x06BE, its check to 0x06BC.
Flash with_application(const TempDir& dir, Flash flash, const std::string& variant,
                       const std::vector<std::string>& defines = {}) {
    std::vector<std::string> options{"-nostartfiles", "-D" + variant};
    for (const std::string& define : defines) options.push_back("-D" + define);
    const std::string binary = read_file(build_for_target(dir, variant, BOARD_APP, options, "binary"));
    std::copy(binary.begin() + 2, binary.end(), flash.begin() + 2);
    const auto reset =
        static_cast<std::uint16_t>(static_cast<std::uint8_t>(binary[0]) | static_cast<std::uint8_t>(binary[1]) << 8);
    EXPECT_EQ(reset & 0xF000, 0xC000) << "the application starts with an rjmp";
    const int target = (1 + (reset & 0x0FFF)) & 0x03FF;
    put_start_jump(flash, static_cast<std::uint16_t>(0xC000 | ((target - APPLICATION_VECTOR / 2 - 1) & 0x0FFF)));
    return flash;
}

std::string flash_file(const TempDir& dir, const Flash& flash) {
    const std::string path = dir.file("flash.bin");
    write_flash_file(path, flash);
    return path;
}

Bytes exchange(const RawLine& line, const Bytes& request, std::size_t reply_size) {
    line.send(request);
    return line.receive(reply_size, REPLY_LIMIT);
}

// Writes `pages` through the bootloader and reads each back; returns the
// flash the chip should now hold.
Flash flash_and_verify(const RawLine& line, Flash expected, const std::vector<int>& pages) {
    for (const int address : pages) {
        const Bytes page = page_of(static_cast<std::uint8_t>(address >> 3));
        EXPECT_EQ(hex_bytes(exchange(line, frame(WRITE, address, page), 2)), hex_bytes({WRITTEN})) << address;
        EXPECT_EQ(hex_bytes(exchange(line, frame(READ, address), PAGE + 1)), hex_bytes(page)) << address;
        std::copy(page.begin(), page.end(), expected.begin() + address);
    }
    return expected;
}

bool application_started(const VirtualChip& chip) {
    return chip.log_text().find("application started") != std::string::npos;
}

// An application that loops at word 0x0100, its jump at 0x06BE.
Flash looping_application() {
    Flash flash = flash_of_hex_file(bootloader_image(RATE));
    put_word(flash, 0x0200, 0xCFFF);
    put_start_jump(flash, 0xCDA0);
    return flash;
}

const char* const LINE_FAULTS[] = {"held-low", "other-talker", "floating"};

// The board's own options for fuses and line faults: a bad value is a bad
// command line, refused before the chip runs.
TEST(BoardOptions, BadFuseOrLineFaultIsRefused) {
    const struct {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"--high-fuse", "1FF"}, "--high-fuse takes one byte in hexadecimal (00 to FF), not '1FF'"},
        {{"--low-fuse", "0x"}, "--low-fuse takes one byte in hexadecimal (00 to FF), not '0x'"},
        {{"--extended-fuse", "FE "}, "--extended-fuse takes one byte in hexadecimal (00 to FF), not 'FE '"},
        {{"--low-fuse"}, "--low-fuse needs a value"},
        {{"--line-fault", "noisy"}, "--line-fault takes held-low, other-talker or floating, not 'noisy'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{VIRTUAL_CHIP_PATH, "--flash-in", bootloader_image(RATE)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ProcessResult result = run_process(arguments, std::chrono::seconds(10));
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "") << c.error;
        EXPECT_EQ(result.err, "virtual_chip: " + c.error + "\n");
    }
}

// With the cable unplugged, an unpowered adapter or another device on the
// line, the application still starts when the window from reset is over.
TEST(Entry, ApplicationStartsWhateverTheUndrivenLineCarries) {
    TempDir dir;
    const std::string flash_in = flash_file(dir, looping_application());
    for (const std::string fault : LINE_FAULTS) {
        VirtualChip chip(flash_in, {"--line-fault", fault});
        std::this_thread::sleep_for(ENTRY_WAIT / 2);
        EXPECT_FALSE(application_started(chip)) << fault << ": too early";
        EXPECT_TRUE(chip.await_log("application started", ENTRY_WAIT / 2 + START_MARGIN)) << fault << "\n"
                                                                                          << chip.log_text();
    }
}

// Bytes from a host do not stretch the window either, until one of its
// frames has a good check.
TEST(Entry, BytesWithoutAGoodFrameDoNotStretchTheWindow) {
    TempDir dir;
    VirtualChip chip(flash_file(dir, looping_application()));
    const RawLine line(chip.terminal(), RATE);
    Bytes bad_read = frame(READ, BOOTLOADER_PAGE);
    bad_read[5] ^= 0x01;
    const auto started = std::chrono::steady_clock::now();
    while (!application_started(chip) && std::chrono::steady_clock::now() - started < ENTRY_WAIT + START_MARGIN) {
        line.send({0xFF, 0xFF});
        line.send(bad_read);
        std::this_thread::sleep_for(ENTRY_WAIT / 10);
    }
    EXPECT_TRUE(application_started(chip)) << chip.log_text();
}

// Only a frame the bootloader acts on ends the window: another device's
// six bytes that happen to make a frame with an unknown code, or frames
// whose check fails, leave the application to start on time.
TEST(Entry, FramesItDoesNotActOnDoNotEndTheWindow) {
    constexpr auto EARLY = 100ms;
    Bytes bad_write = frame(WRITE, 0x0100, page_of(0x10));
    bad_write[5] ^= 0x01;
    Bytes bad_run = frame(RUN, 0);
    bad_run[5] ^= 0x01;
    const struct {
        const char* name;
        Bytes request;
    } cases[] = {
        {"an unknown code", {0x62, 0x78, 0x07, 0x34, 0x12, 0xB3}},
        {"a write with a wrong check", bad_write},
        {"a run with a wrong check", bad_run},
    };
    TempDir dir;
    const std::string flash_in = flash_file(dir, looping_application());
    for (const auto& c : cases) {
        VirtualChip chip(flash_in);
        const RawLine line(chip.terminal(), RATE);
        std::this_thread::sleep_for(EARLY);
        line.send(c.request);
        EXPECT_TRUE(chip.await_log("application started", ENTRY_WAIT + START_MARGIN)) << c.name << "\n"
                                                                                      << chip.log_text();
    }
}

// A host that starts talking inside the window keeps the bootloader, on any
// of those lines, and is waited for after that.
TEST(Entry, HostInsideTheWindowGetsTheBootloader) {
    TempDir dir;
    const Flash flash = looping_application();
    const std::string flash_in = flash_file(dir, flash);
    for (const std::string fault : LINE_FAULTS) {
        VirtualChip chip(flash_in, {"--line-fault", fault});
        std::this_thread::sleep_for(ENTRY_WAIT / 2);
        const RawLine line(chip.terminal(), RATE);
        line.send({0xFF, 0xFF, 0xFF, 0xFF});
        EXPECT_EQ(hex_bytes(exchange(line, frame(READ, BOOTLOADER_PAGE), PAGE)),
                  hex_bytes(slice(flash, BOOTLOADER_PAGE)))
            << fault << "\n"
            << chip.log_text();
        std::this_thread::sleep_for(ENTRY_WAIT);
        EXPECT_EQ(hex_bytes(exchange(line, frame(READ, BOOTLOADER_PAGE), PAGE)),
                  hex_bytes(slice(flash, BOOTLOADER_PAGE)))
            << fault;
        EXPECT_FALSE(application_started(chip)) << fault << "\n" << chip.log_text();
    }
}

// While the bootloader listens, its pull-up holds a floating line high: no
// noise reaches the UART.
TEST(Entry, PullUpHoldsAFloatingLineIdle) {
    TempDir dir;
    VirtualChip chip(flash_file(dir, looping_application()), {"--line-fault", "floating"});
    std::this_thread::sleep_for(ENTRY_WAIT / 2);
    const RawLine line(chip.terminal(), RATE);
    line.send({0xFF});
    EXPECT_TRUE(chip.await_log("line fault ends: the host drives the line (0 characters of noise reached the chip)",
                               REPLY_LIMIT))
        << chip.log_text();
}

// A character with a framing error (here a 0x00 at half the rate, whose stop
// bit the chip samples low) is no byte of the host's: dropped, it does not
// break the frame around it.
TEST(Entry, CharacterWithAFramingErrorIsDropped) {
    constexpr auto LINE_SETTLES = 50ms;
    const Flash image = flash_of_hex_file(bootloader_image(RATE));
    VirtualChip chip(bootloader_image(RATE));
    const RawLine line(chip.terminal(), RATE);
    const Bytes read = frame(READ, BOOTLOADER_PAGE);
    line.send({read[0]});
    std::this_thread::sleep_for(LINE_SETTLES);
    line.set_rate(RATE / 2);
    line.send({0x00});
    std::this_thread::sleep_for(LINE_SETTLES);
    line.set_rate(RATE);
    line.send(Bytes(read.begin() + 1, read.end()));
    EXPECT_EQ(hex_bytes(line.receive(PAGE, REPLY_LIMIT)), hex_bytes(slice(image, BOOTLOADER_PAGE))) << chip.log_text();
}

// With WDTON programmed the watchdog cannot be switched off: the bootloader
// must live with it, through page programming and a host's long pause.
TEST(Watchdog, FlashesVerifiesAndReadsBackWithWdtonProgrammed) {
    constexpr const char* WDTON_AND_BROWN_OUT_AT_2V7 = "CB";
    const Flash image = flash_of_hex_file(bootloader_image(RATE));
    VirtualChip chip(bootloader_image(RATE), {"--high-fuse", WDTON_AND_BROWN_OUT_AT_2V7});
    const RawLine line(chip.terminal(), RATE);
    Flash expected = flash_and_verify(line, image, {0x0000 + PAGE, 0x0100, 0x0400, 0x06A0});
    std::this_thread::sleep_for(PAST_THE_WATCHDOG);
    Flash read_back;
    for (int address = 0; address < FLASH_SIZE; address += PAGE) {
        const Bytes page = exchange(line, frame(READ, address), PAGE);
        read_back.insert(read_back.end(), page.begin(), page.end());
    }
    EXPECT_EQ(hex_bytes(read_back), hex_bytes(expected));
    EXPECT_EQ(chip.log_text().find("watchdog reset"), std::string::npos) << chip.log_text();
    EXPECT_EQ(hex_bytes(chip.stop()), hex_bytes(expected));
}

// The application learns why the chip was reset from GPIOR0 and gets PORTD
// and the UART's flags as a reset leaves them. The stack pointer is where
// the bootloader left it: RAMEND on the run command, 2 bytes below when the
// window ran out (the call that waited for a byte).
TEST(HandOver, ApplicationFindsTheResetCauseAndAClearChip) {
    TempDir dir;
    const Flash flash = with_application(dir, flash_of_hex_file(bootloader_image(RATE)), "REPORT_STATE");
    const auto report = [&](const char* gpior0, const char* sp) {
        return std::string("says \"GPIOR0=") + gpior0 + " PORTD=00 SP=" + sp + " TXC=0\\r\\n\"";
    };
    constexpr const char* WINDOW_RAN_OUT = "dd";
    constexpr const char* RAMEND = "df";
    VirtualChip chip(flash_file(dir, flash));
    // Power-on, then the application lets the watchdog reset the chip.
    EXPECT_TRUE(chip.await_log(report("01", WINDOW_RAN_OUT), ENTRY_WAIT + REPORT_LIMIT)) << chip.log_text();
    EXPECT_TRUE(chip.await_log(report("08", WINDOW_RAN_OUT), REPORT_LIMIT)) << chip.log_text();
    chip.reset();
    EXPECT_TRUE(chip.await_log(report("02", WINDOW_RAN_OUT), REPORT_LIMIT)) << chip.log_text();

    // Started by the run command, whose reply has just left the UART: no
    // transmit-complete interrupt waits for the application.
    VirtualChip run_chip(flash_file(dir, flash));
    const RawLine line(run_chip.terminal(), RATE);
    EXPECT_EQ(hex_bytes(exchange(line, frame(RUN, 0), 1)), hex_bytes({STARTED}));
    EXPECT_TRUE(run_chip.await_log(report("01", RAMEND), REPORT_LIMIT)) << run_chip.log_text();
}

// An application that changed the UART's speed doubling, framing and
// divisor, then jumps to 0, still leaves a bootloader the host can use.
TEST(HandOver, HostFlashesAfterTheApplicationChangedTheUart) {
    TempDir dir;
    const Flash flash = with_application(dir, flash_of_hex_file(bootloader_image(RATE)), "UART_CHANGED");
    VirtualChip chip(flash_file(dir, flash));
    ASSERT_TRUE(chip.await_log("application says \"to the bootloader\\r\\n\"", ENTRY_WAIT + START_MARGIN))
        << chip.log_text();
    const RawLine line(chip.terminal(), RATE);
    // The text's last character may still be on its way, and arrive garbled
    // as the line took its rate; the application jumps to 0 once it has
    // gone, and the host then speaks well inside the entry window.
    line.drain_until_quiet(QUIET_AFTER_TEXT);
    line.send({0xFF, 0xFF, 0xFF, 0xFF});
    Flash expected = flash_and_verify(line, flash, {0x0200, 0x0220});
    // Pages written beside the application's jump: the slot and its check
    // were erased first.
    put_start_jump(expected, 0xFFFF);
    EXPECT_EQ(hex_bytes(chip.stop()), hex_bytes(expected));
}

// An application starts an EEPROM write when the host asks for the
// bootloader and jumps to 0 at once: the jump is no reset, so the bootloader
// has the watchdog reset the chip (the write is over by then), and the host's
// page, sent once the chip has been reset, is written and verifies.
TEST(HandOver, FlashVerifiesAfterTheApplicationStartedAnEepromWrite) {
    constexpr int FAST_RATE = 460800;
    TempDir dir;
    const Flash flash = with_application(dir, firmware_at(dir, FAST_RATE), "EEPROM_THEN_BOOT", {"TRIGGER_UBRR=0"});
    VirtualChip chip(flash_file(dir, flash));
    ASSERT_TRUE(chip.await_log("application started", ENTRY_WAIT + START_MARGIN)) << chip.log_text();
    const RawLine line(chip.terminal(), FAST_RATE);
    line.send({0x00});  // the application's cue
    ASSERT_TRUE(chip.await_log("watchdog reset", REPLY_LIMIT)) << chip.log_text();
    constexpr int ADDRESS = 0x0300;
    EXPECT_EQ(hex_bytes(exchange(line, frame(WRITE, ADDRESS, page_of(0x30)), 1)), hex_bytes({WRITTEN}))
        << chip.log_text();
    EXPECT_EQ(hex_bytes(exchange(line, frame(READ, ADDRESS), PAGE)), hex_bytes(page_of(0x30))) << chip.log_text();
}

// An application that jumps into the bootloader with a timer running, its
// overflow and external interrupts enabled and their flags pending: the
// bootloader has the watchdog reset the chip, so the application it starts
// next finds them as a reset leaves them, and learns from GPIOR0 that the
// watchdog reset the chip.
TEST(HandOver, JumpWithPeripheralsRunningIsTurnedIntoAReset) {
    TempDir dir;
    const Flash flash = with_application(dir, flash_of_hex_file(bootloader_image(RATE)), "PERIPHERALS_THEN_BOOT");
    VirtualChip chip(flash_file(dir, flash));
    const auto report = [](const char* gpior0) {
        return std::string("says \"TCCR0B=00 TIMSK=00 TIFR=00 GIMSK=00 EIFR=00 GPIOR0=") + gpior0 + "\\r\\n\"";
    };
    EXPECT_TRUE(chip.await_log(report("01"), ENTRY_WAIT + REPORT_LIMIT)) << chip.log_text();
    EXPECT_TRUE(chip.await_log(report("08"), ENTRY_WAIT + REPORT_LIMIT)) << chip.log_text();
}

}  // namespace
}  // namespace vorla
