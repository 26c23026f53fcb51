// The bootloader firmware on the virtual chip, driven over the chip's
// pseudo-terminal with frames of the tests' own making: what it answers, what
// it refuses, when it starts the application, and that the line carries
// every byte only when both ends agree on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

constexpr int RATE = 115200;  // the faster image keeps the tests short
constexpr std::uint8_t WRITE = 1, READ = 2, RUN = 3;
constexpr std::uint8_t WRITTEN = 'A', BAD_CHECK = 'C', PROTECTED = 'P', STARTED = 'R', NO_APPLICATION = 'E';
constexpr int APPLICATION_VECTOR = 0x06BE;
constexpr int APPLICATION_CHECK = 0x06BC;  // the jump's complement
constexpr std::uint16_t ERASED_WORD = 0xFFFF;
constexpr std::uint8_t JUMP_LOW = 0x5F, JUMP_HIGH = 0xC3;  // rjmp 0x0360 at word 0
// Long enough for any reply at these rates, programming time included.
constexpr auto REPLY_LIMIT = 500ms;
// What the firmware waits after a reset before it starts an application (in
// milliseconds, so that halving it does not round to nothing).
constexpr std::chrono::milliseconds ENTRY_WAIT = 1s;
const std::string FIRMWARE_SOURCE = VORLA_SOURCE_DIR "/firmware/bootloader.S";

Bytes page_of(std::uint8_t first) {
    Bytes page(PAGE);
    for (int i = 0; i < PAGE; ++i) page[i] = static_cast<std::uint8_t>(first + i);
    return page;
}

Flash slice(const Flash& flash, int address, int count = PAGE) {
    return Flash(flash.begin() + address, flash.begin() + address + count);
}

Flash image_flash(int rate) { return flash_of_hex_file(bootloader_image(rate)); }

// A whole flash: the bootloader image with `pages` laid over it.
// Words as the flash holds them, low byte first.
Bytes words_bytes(std::initializer_list<std::uint16_t> words) {
    Bytes bytes;
    for (const std::uint16_t word : words) {
        bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    return bytes;
}

std::string whole_flash_file(const TempDir& dir, const std::map<int, Bytes>& pages) {
    Flash flash = image_flash(RATE);
    for (const auto& [address, bytes] : pages) std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
    const std::string path = dir.file("flash.bin");
    write_flash_file(path, flash);
    return path;
}

class Firmware : public ::testing::Test {
protected:
    TempDir dir;

    Bytes exchange(const RawLine& line, const Bytes& request, std::size_t reply_size) {
        line.send(request);
        return line.receive(reply_size, REPLY_LIMIT);
    }
    Bytes read_page(const RawLine& line, int address) { return exchange(line, frame(READ, address), PAGE); }
};

TEST_F(Firmware, ImageIsTheJumpAndTheBootloaderOnly) {
    for (const int rate : {19200, 115200}) {
        const Flash flash = image_flash(rate);
        ASSERT_EQ(flash.size(), static_cast<std::size_t>(FLASH_SIZE));
        EXPECT_EQ(hex_bytes(slice(flash, 0, 2)), "5f c3") << rate;
        EXPECT_TRUE(std::all_of(flash.begin() + 2, flash.begin() + APPLICATION_END, [](auto b) { return b == ERASED; }))
            << rate;
        EXPECT_NE(flash[APPLICATION_END], ERASED) << "the bootloader starts at 0x06C0";
    }
}

// Every write that must not change the flash, and what it is answered with.
TEST_F(Firmware, RefusedWritesLeaveTheFlashAlone) {
    Bytes bad_check = frame(WRITE, 0x0040, page_of(0x10));
    bad_check[5] ^= 0x01;
    Bytes damaged_data = frame(WRITE, 0x0040, page_of(0x10));
    damaged_data.back() ^= 0x80;
    const struct {
        const char* name;
        Bytes request;
        std::uint8_t reply;
    } cases[] = {
        {"check byte wrong", bad_check, BAD_CHECK},
        {"data damaged after the check", damaged_data, BAD_CHECK},
        {"first bootloader page", frame(WRITE, 0x06C0, page_of(0x20)), PROTECTED},
        {"last bootloader page", frame(WRITE, 0x07E0, page_of(0x20)), PROTECTED},
        {"beyond the flash", frame(WRITE, 0x0800, page_of(0x20)), PROTECTED},
        {"not the start of a page", frame(WRITE, 0x0050, page_of(0x20)), PROTECTED},
        {"straddling into the bootloader", frame(WRITE, 0x06B0, page_of(0x20)), PROTECTED},
    };
    const std::string flash_in = whole_flash_file(dir, {{0x0040, page_of(0x80)}});
    VirtualChip chip(flash_in);
    const RawLine line(chip.terminal(), RATE);
    for (const auto& c : cases) {
        EXPECT_EQ(hex_bytes(exchange(line, c.request, 2)), hex_bytes({c.reply})) << c.name;
    }
    // Still listening, and nothing changed.
    EXPECT_EQ(hex_bytes(exchange(line, frame(WRITE, 0x0060, page_of(0x40)), 1)), hex_bytes({WRITTEN}));
    Flash expected = read_flash_file(flash_in);
    std::copy_n(page_of(0x40).begin(), PAGE, expected.begin() + 0x0060);
    EXPECT_EQ(hex_bytes(chip.stop()), hex_bytes(expected));
}

// Word 0 keeps the jump into the bootloader whatever a host sends there; the
// rest of the page is written as sent.
TEST_F(Firmware, PageZeroKeepsTheJumpIntoTheBootloader) {
    VirtualChip chip(bootloader_image(RATE));
    const RawLine line(chip.terminal(), RATE);
    Bytes other_jump = page_of(0x10);
    other_jump[0] = 0x12;
    other_jump[1] = 0xC0;
    Bytes half_jump = page_of(0x30);
    half_jump[0] = JUMP_LOW;
    Bytes with_jump = page_of(0x50);
    with_jump[0] = JUMP_LOW;
    with_jump[1] = JUMP_HIGH;
    const struct {
        const char* name;
        Bytes page;
    } cases[] = {
        {"another jump", other_jump},
        {"only the low byte right", half_jump},
        {"the jump itself", with_jump},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_bytes(exchange(line, frame(WRITE, 0, c.page), 2)), hex_bytes({WRITTEN})) << c.name;
        Bytes expected = c.page;
        expected[0] = JUMP_LOW;
        expected[1] = JUMP_HIGH;
        EXPECT_EQ(hex_bytes(read_page(line, 0)), hex_bytes(expected)) << c.name;
    }
}

// The slot's page `page` with `jump` in the slot and its complement in the
// check word; the erased word erases both.
Bytes with_start_jump(Bytes page, std::uint16_t jump) {
    const Bytes words = words_bytes({jump == ERASED_WORD ? jump : static_cast<std::uint16_t>(~jump), jump});
    std::copy(words.begin(), words.end(), page.end() - 4);
    return page;
}

// While the slot holds the application's jump, no page is written beside it:
// the first write to another page erases the slot and its check word (their
// page is written again with the two erased), so a reset or a power cut from
// then on finds no application to start until a host writes the slot's page
// again. A write that is refused changes nothing, the slot included.
TEST_F(Firmware, AWriteBesideTheJumpErasesTheSlotFirst) {
    // rjmp from the slot back to word 0x0100
    const Bytes slot_page = with_start_jump(page_of(0x60), 0xCEA0);
    const Bytes slot_erased = with_start_jump(slot_page, ERASED_WORD);
    Bytes bad_check = frame(WRITE, 0x0100, page_of(0x10));
    bad_check[5] ^= 0x01;
    const Bytes new_slot_page = with_start_jump(page_of(0x70), 0xCEB0);
    const struct {
        const char* name;
        Bytes request;
        std::uint8_t reply;
        Bytes slot_page_after;
    } steps[] = {
        {"a write with a wrong check", bad_check, BAD_CHECK, slot_page},
        {"a write to the bootloader", frame(WRITE, 0x06C0, page_of(0x20)), PROTECTED, slot_page},
        {"a write that is not at a page's start", frame(WRITE, 0x0110, page_of(0x20)), PROTECTED, slot_page},
        {"a write to another page", frame(WRITE, 0x0100, page_of(0x10)), WRITTEN, slot_erased},
        {"the slot's page with a jump", frame(WRITE, 0x06A0, new_slot_page), WRITTEN, new_slot_page},
        {"page 0", frame(WRITE, 0x0000, page_of(0x30)), WRITTEN, with_start_jump(new_slot_page, ERASED_WORD)},
        {"the slot's page with its slot erased", frame(WRITE, 0x06A0, slot_erased), WRITTEN, slot_erased},
        {"another page, the slot erased", frame(WRITE, 0x0120, page_of(0x40)), WRITTEN, slot_erased},
    };
    VirtualChip chip(whole_flash_file(dir, {{0x06A0, slot_page}}));
    const RawLine line(chip.terminal(), RATE);
    for (const auto& step : steps) {
        EXPECT_EQ(hex_bytes(exchange(line, step.request, 2)), hex_bytes({step.reply})) << step.name;
        EXPECT_EQ(hex_bytes(read_page(line, 0x06A0)), hex_bytes(step.slot_page_after)) << step.name;
    }
    EXPECT_EQ(hex_bytes(read_page(line, 0x0100)), hex_bytes(page_of(0x10)));
    EXPECT_EQ(hex_bytes(read_page(line, 0x0120)), hex_bytes(page_of(0x40)));
}

// Only an rjmp in the slot with its complement in the check word before it
// starts an application, when the window after reset is over or on the run
// command; an erased, torn or garbage word, an rcall, or a jump whose check
// word is missing or does not match (a tear leaves 1-bits where 0-bits were
// due, in the jump or in its check) keeps the chip in its bootloader, which
// answers the run command with 'E'. The chips all run at once: one window's
// wait for all, with room for a loaded machine that runs them slower than
// real time.
TEST_F(Firmware, OnlyAJumpWithItsCheckStartsTheApplication) {
    constexpr auto WINDOWS_PASSED = ENTRY_WAIT * 3;
    constexpr std::uint16_t JUMP = 0xCDA0, ITS_CHECK = 0x325F;
    const struct {
        const char* name;
        std::uint16_t check;
        std::uint16_t slot;
        bool starts;
    } cases[] = {
        {"rjmp and its check", ITS_CHECK, JUMP, true},
        {"rjmp, its check word erased", ERASED_WORD, JUMP, false},
        {"rjmp, its check torn (bit 8 left set)", ITS_CHECK | 0x0100, JUMP, false},
        {"rjmp torn to another offset (bit 0 left set), the check of the jump", ITS_CHECK, JUMP | 0x0001, false},
        {"rjmp and a check that is no complement", 0x1234, JUMP, false},
        {"rcall and its check", 0x225F, 0xDDA0, false},
        {"erased", ERASED_WORD, ERASED_WORD, false},
        {"zero (nop) and its complement", ERASED_WORD, 0x0000, false},
        {"a jump's low byte only", ITS_CHECK, 0xFFA0, false},
        {"ret and its check", 0x6AF7, 0x9508, false},
    };
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<VirtualChip>> chips;
    for (const auto& c : cases) {
        dirs.push_back(std::make_unique<TempDir>());
        chips.push_back(std::make_unique<VirtualChip>(whole_flash_file(
            *dirs.back(), {{0x0200, {0xFF, 0xCF}}, {APPLICATION_CHECK, words_bytes({c.check, c.slot})}})));
    }
    const auto powered = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].starts)
            EXPECT_TRUE(chips[i]->await_log("application started", WINDOWS_PASSED)) << cases[i].name << "\n"
                                                                                    << chips[i]->log_text();
    }
    std::this_thread::sleep_until(powered + WINDOWS_PASSED);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (c.starts) continue;
        const VirtualChip& chip = *chips[i];
        EXPECT_EQ(chip.log_text().find("application started"), std::string::npos) << c.name << "\n" << chip.log_text();
        const RawLine line(chip.terminal(), RATE);
        EXPECT_EQ(hex_bytes(exchange(line, frame(RUN, 0), 2)), hex_bytes({NO_APPLICATION})) << c.name;
        EXPECT_EQ(read_page(line, 0x06C0).size(), static_cast<std::size_t>(PAGE)) << c.name;
    }
}

// Without an application there is no window to run out: a frame whose bytes
// straddle the second after reset, when one with an application would start
// it, is served as any other (the address it names, not the slot's).
TEST_F(Firmware, FrameStraddlingTheWindowsEndIsServed) {
    constexpr auto BEFORE_THE_END = 200ms;
    constexpr auto AFTER_THE_END = 1500ms;
    const Flash flash = image_flash(RATE);
    const struct {
        const char* name;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"a read", frame(READ, 0x06C0), slice(flash, 0x06C0)},
        {"a write", frame(WRITE, 0x0100, page_of(0x10)), {WRITTEN}},
    };
    for (const auto& c : cases) {
        VirtualChip chip(bootloader_image(RATE));
        const RawLine line(chip.terminal(), RATE);
        const auto powered = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(powered + BEFORE_THE_END);
        line.send(Bytes(c.request.begin(), c.request.begin() + 5));  // all but the check
        std::this_thread::sleep_until(powered + AFTER_THE_END);
        line.send(Bytes(c.request.begin() + 5, c.request.end()));
        EXPECT_EQ(hex_bytes(line.receive(c.reply.size() + 1, REPLY_LIMIT)), hex_bytes(c.reply)) << c.name << "\n"
                                                                                                << chip.log_text();
    }
}

// A host busy with other work can hold the chip's process back; the frame
// written meanwhile is answered as soon as it runs again, as a real chip,
// whose clock never waited, would have answered it already.
TEST_F(Firmware, AnswersAtOnceAfterItsProcessWasHeldBack) {
    constexpr auto HELD_BACK = 400ms;
    constexpr auto ANSWERED_WITHIN = 100ms;
    const Flash flash = image_flash(RATE);
    VirtualChip chip(bootloader_image(RATE));
    const RawLine line(chip.terminal(), RATE);
    ASSERT_EQ(hex_bytes(read_page(line, 0x06C0)), hex_bytes(slice(flash, 0x06C0))) << chip.log_text();
    chip.pause_process();
    line.send(frame(READ, 0x0100));
    std::this_thread::sleep_for(HELD_BACK);
    chip.resume_process();
    const auto resumed = std::chrono::steady_clock::now();
    EXPECT_EQ(hex_bytes(line.receive(PAGE, REPLY_LIMIT)), hex_bytes(slice(flash, 0x0100))) << chip.log_text();
    EXPECT_LT(std::chrono::steady_clock::now() - resumed, ANSWERED_WITHIN);
}

// The uptime mark counts the chip's own time since power-on: a chip held
// back by a busy machine marks it as much later, so a test that watches the
// chip until its mark never stops watching before the chip has run that long.
TEST_F(Firmware, UptimeMarkCountsTheChipsOwnTime) {
    constexpr auto MARK = 300ms;
    constexpr auto HELD_BACK = 400ms;
    VirtualChip chip(bootloader_image(RATE), {"--uptime-mark", std::to_string(MARK.count())});
    ASSERT_TRUE(chip.await_log("up 300 ms", REPLY_LIMIT)) << chip.log_text();
    chip.power_on();
    const auto powered = std::chrono::steady_clock::now();
    ASSERT_TRUE(chip.await_log("power on", REPLY_LIMIT)) << chip.log_text();
    chip.pause_process();
    std::this_thread::sleep_for(HELD_BACK);
    chip.resume_process();
    const std::string after_power_on = "power on\nup 300 ms";
    ASSERT_TRUE(chip.await_log(after_power_on, REPLY_LIMIT)) << chip.log_text();
    EXPECT_GE(std::chrono::steady_clock::now() - powered, MARK + HELD_BACK) << chip.log_text();
}

// Bytes that do not make a frame are skipped, and the next 'b' 'x' is one.
TEST_F(Firmware, RecoversFromNoiseAtTheNextFrame) {
    const Flash flash = image_flash(RATE);
    const Bytes boot_page = slice(flash, 0x06C0);
    Bytes bad_read = frame(READ, 0x06C0);
    bad_read[5] ^= 0x10;
    const struct {
        const char* name;
        Bytes before;
    } cases[] = {
        {"sync bytes", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"a lone 'b'", {0x62}},
        {"'b' 'b'", {0x62, 0x62}},
        {"'b' then something else", {0x62, 0x11, 0x78}},
        {"a read with a wrong check", bad_read},
        {"an unknown command", frame(9, 0x06C0)},
    };
    VirtualChip chip(bootloader_image(RATE));
    const RawLine line(chip.terminal(), RATE);
    for (const auto& c : cases) {
        Bytes request = c.before;
        const Bytes read = frame(READ, 0x06C0);
        request.insert(request.end(), read.begin(), read.end());
        EXPECT_EQ(hex_bytes(exchange(line, request, PAGE + 1)), hex_bytes(boot_page)) << c.name;
    }
}

// Every byte value through the UART both ways, the flow-control characters
// included, and reads of any page of the flash.
TEST_F(Firmware, CarriesEveryByteValueAndReadsTheWholeFlash) {
    VirtualChip chip(bootloader_image(RATE));
    const RawLine line(chip.terminal(), RATE);
    Flash expected = image_flash(RATE);
    for (int value = 0; value < 256; value += PAGE) {
        const int address = 0x0100 + value;
        const Bytes page = page_of(static_cast<std::uint8_t>(value));
        ASSERT_EQ(hex_bytes(exchange(line, frame(WRITE, address, page), 1)), hex_bytes({WRITTEN}));
        std::copy(page.begin(), page.end(), expected.begin() + address);
    }
    Flash read_back;
    for (int address = 0; address < FLASH_SIZE; address += PAGE) {
        const Bytes page = read_page(line, address);
        read_back.insert(read_back.end(), page.begin(), page.end());
    }
    EXPECT_EQ(hex_bytes(read_back), hex_bytes(expected));
    EXPECT_EQ(hex_bytes(chip.stop()), hex_bytes(expected));
}

// A bootloader runs at one rate and framing; a host that sets another one, or
// none at all, gets no usable answer.
TEST_F(Firmware, AnswersOnlyAtItsOwnRate) {
    const Bytes boot_page = slice(image_flash(19200), 0x06C0);
    const struct {
        const char* name;
        int firmware_rate;
        int host_rate;
    } cases[] = {
        {"host too slow", 115200, 19200},
        {"host too fast", 19200, 115200},
        {"host at half the rate", 19200, 9600},
    };
    for (const auto& c : cases) {
        VirtualChip chip(bootloader_image(c.firmware_rate));
        const RawLine line(chip.terminal(), c.host_rate);
        line.send(frame(READ, 0x06C0));
        const Bytes reply = line.receive(PAGE, REPLY_LIMIT);
        EXPECT_NE(hex_bytes(reply), hex_bytes(boot_page)) << c.name;
        EXPECT_NE(chip.log_text().find("line mismatch: host " + std::to_string(c.host_rate) + " Bd 8N1, chip " +
                                       std::to_string(c.firmware_rate) + " Bd 8N1"),
                  std::string::npos)
            << c.name << "\n"
            << chip.log_text();
    }
}

TEST_F(Firmware, FreshTerminalMangledUntilConfigured) {
    VirtualChip chip(bootloader_image(19200));
    // Opened as it is: 9600 Bd, canonical input, echo. Nothing may come back
    // as a page, not even a line later.
    const int fd = ::open(chip.terminal().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const Bytes read = frame(READ, 0x06C0);
    ASSERT_EQ(::write(fd, read.data(), read.size()), static_cast<ssize_t>(read.size()));
    std::this_thread::sleep_for(REPLY_LIMIT);
    ::close(fd);
    EXPECT_NE(chip.log_text().find("line mismatch: host 9600 Bd 8N1, chip 19200 Bd 8N1"), std::string::npos)
        << chip.log_text();
}

TEST_F(Firmware, RunStartsTheApplicationOnlyWhenThereIsOne) {
    // An application that is one endless loop at word 0x0100, its relocated
    // jump at 0x06BE: rjmp from word 0x035F back to 0x0100.
    const std::uint16_t to_loop = 0xC000 | ((0x0100 - 0x035F - 1) & 0x0FFF);
    const Bytes vector_page = [&] {
        Bytes page(PAGE, ERASED);
        const Bytes jump_and_check = words_bytes({static_cast<std::uint16_t>(~to_loop), to_loop});
        std::copy(jump_and_check.begin(), jump_and_check.end(), page.end() - 4);
        return page;
    }();
    const struct {
        const char* name;
        std::map<int, Bytes> pages;
        std::uint8_t reply;
        bool still_in_bootloader;
    } cases[] = {
        {"erased vector", {}, NO_APPLICATION, true},
        {"an application", {{0x0200, {0xFF, 0xCF}}, {0x06A0, vector_page}}, STARTED, false},
    };
    for (const auto& c : cases) {
        TempDir case_dir;
        VirtualChip chip(whole_flash_file(case_dir, c.pages));
        const RawLine line(chip.terminal(), RATE);
        EXPECT_EQ(hex_bytes(exchange(line, frame(RUN, 0), 2)), hex_bytes({c.reply})) << c.name << "\n"
                                                                                     << chip.log_text();
        EXPECT_EQ(read_page(line, 0x06C0).size(), c.still_in_bootloader ? static_cast<std::size_t>(PAGE) : 0u)
            << c.name;
        EXPECT_EQ(chip.log_text().find("application started") == std::string::npos, c.still_in_bootloader)
            << c.name << "\n"
            << chip.log_text();
    }
}

// After a reset the bootloader waits about a second for the host; once a
// frame has come it stays. (That bytes without a good frame do not stretch
// the wait is board_firmware_test's.)
TEST_F(Firmware, EntryWaitsForTheHostThenStartsTheApplication) {
    const std::string flash_in =
        whole_flash_file(dir, {{0x0200, {0xFF, 0xCF}}, {APPLICATION_CHECK, words_bytes({0x325F, 0xCDA0})}});
    const auto application_started = [](const VirtualChip& chip) {
        return chip.log_text().find("application started") != std::string::npos;
    };
    {
        VirtualChip chip(flash_in);
        std::this_thread::sleep_for(ENTRY_WAIT / 2);
        EXPECT_FALSE(application_started(chip)) << "too early";
        EXPECT_TRUE(chip.await_log("application started", ENTRY_WAIT * 2)) << chip.log_text();
    }
    {
        VirtualChip chip(flash_in);
        const RawLine line(chip.terminal(), RATE);
        std::this_thread::sleep_for(ENTRY_WAIT / 2);
        ASSERT_EQ(read_page(line, 0x06C0).size(), static_cast<std::size_t>(PAGE));
        std::this_thread::sleep_for(ENTRY_WAIT * 3 / 2);
        EXPECT_EQ(read_page(line, 0x06C0).size(), static_cast<std::size_t>(PAGE))
            << "a host that has spoken is waited for";
        EXPECT_FALSE(application_started(chip));
        // A reset starts the wait again.
        chip.reset();
        EXPECT_TRUE(chip.await_log("application started", ENTRY_WAIT * 2)) << chip.log_text();
    }
}

// The fault a host's verify exists for: a page write answered as good that
// stored a wrong byte. It strikes the chosen write of the chosen page once;
// the page written again is right.
TEST(VirtualChipFaults, BadWriteStoresOneWrongByteOnce) {
    constexpr int ADDRESS = 0x0140;
    constexpr int SPOILED = PAGE / 2;
    VirtualChip chip(bootloader_image(RATE), {"--bad-write", "140:2"});
    const RawLine line(chip.terminal(), RATE);
    const auto write_and_read = [&](std::uint8_t first) {
        line.send(frame(WRITE, ADDRESS, page_of(first)));
        EXPECT_EQ(hex_bytes(line.receive(1, REPLY_LIMIT)), hex_bytes({WRITTEN})) << "answered as a good write";
        line.send(frame(READ, ADDRESS));
        return line.receive(PAGE, REPLY_LIMIT);
    };
    EXPECT_EQ(hex_bytes(write_and_read(0x10)), hex_bytes(page_of(0x10))) << "the first write is good";
    Bytes spoiled = page_of(0x20);
    spoiled[SPOILED] ^= 0x01;
    EXPECT_EQ(hex_bytes(write_and_read(0x20)), hex_bytes(spoiled));
    EXPECT_EQ(hex_bytes(write_and_read(0x20)), hex_bytes(page_of(0x20))) << "written again, the page is right";
    EXPECT_NE(chip.log_text().find("bad write: page 0140 stored with 31 at 0150 instead of 30 (write 2)"),
              std::string::npos)
        << chip.log_text();
}

// A power cut in the middle of a page's erase or write leaves the page torn:
// its first half done, its second half neither old nor new (each byte with
// its upper four bits erased). The chip is off until it is powered on again.
TEST(VirtualChipFaults, PowerCutInTheMiddleTearsThePage) {
    constexpr int ADDRESS = 0x0100;
    const Bytes old_page = page_of(0x80);
    const Bytes new_page = page_of(0x10);
    const auto torn = [](const Bytes& first, const Bytes& second) {
        Bytes page(first.begin(), first.begin() + PAGE / 2);
        for (int i = PAGE / 2; i < PAGE; ++i) page.push_back(static_cast<std::uint8_t>(second[i] | 0xF0));
        return page;
    };
    const struct {
        const char* cut;
        Bytes page_after;
        const char* event;
    } cases[] = {
        {"erasing:1", torn(Bytes(PAGE, ERASED), old_page),
         "power cut: page 0100 torn in its erase (first half erased, second half garbage) (page programming 1)"},
        {"writing:1", torn(new_page, new_page),
         "power cut: page 0100 torn in its write (first half written, second half garbage) (page programming 1)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        VirtualChip chip(whole_flash_file(dir, {{ADDRESS, old_page}}), {"--power-cut", c.cut});
        const RawLine line(chip.terminal(), RATE);
        line.send(frame(WRITE, ADDRESS, new_page));
        EXPECT_EQ(hex_bytes(line.receive(1, REPLY_LIMIT)), "") << c.cut << ": no reply without power";
        EXPECT_TRUE(chip.await_log(c.event, REPLY_LIMIT)) << c.cut << "\n" << chip.log_text();
        chip.power_on();
        line.send(frame(READ, ADDRESS));
        EXPECT_EQ(hex_bytes(line.receive(PAGE, REPLY_LIMIT)), hex_bytes(c.page_after)) << c.cut;
    }
}

// A power cut at the bit level: of the bits the erase sets or the write
// clears, some made it and some did not, the same ones for the same seed.
TEST(VirtualChipFaults, PowerCutWithASeedTearsBits) {
    constexpr int ADDRESS = 0x0100;
    const Bytes old_page = page_of(0x80);
    const Bytes new_page = page_of(0x10);
    const auto torn_page = [&](const std::string& cut) {
        TempDir dir;
        VirtualChip chip(whole_flash_file(dir, {{ADDRESS, old_page}}), {"--power-cut", cut});
        const RawLine line(chip.terminal(), RATE);
        line.send(frame(WRITE, ADDRESS, new_page));
        EXPECT_TRUE(chip.await_log("power cut: page 0100 torn in its", REPLY_LIMIT)) << cut << "\n" << chip.log_text();
        EXPECT_NE(chip.log_text().find("seed " + cut.substr(cut.rfind(':') + 1)), std::string::npos) << chip.log_text();
        chip.power_on();
        line.send(frame(READ, ADDRESS));
        return line.receive(PAGE, REPLY_LIMIT);
    };
    const struct {
        const char* cut;
        Bytes from;  // what the torn operation found
        Bytes to;    // what it would have left
    } cases[] = {
        {"erasing:1:7", old_page, Bytes(PAGE, ERASED)},
        {"writing:1:7", Bytes(PAGE, ERASED), new_page},
    };
    for (const auto& c : cases) {
        const Bytes page = torn_page(c.cut);
        ASSERT_EQ(page.size(), static_cast<std::size_t>(PAGE)) << c.cut;
        int done = 0, undone = 0;
        for (int i = 0; i < PAGE; ++i) {
            const std::uint8_t changing = c.from[i] ^ c.to[i];
            EXPECT_EQ((page[i] ^ c.from[i]) & ~changing, 0) << c.cut << ": only changing bits move, byte " << i;
            done += std::popcount(static_cast<std::uint8_t>((page[i] ^ c.from[i]) & changing));
            undone += std::popcount(static_cast<std::uint8_t>((page[i] ^ c.to[i]) & changing));
        }
        EXPECT_GT(done, 0) << c.cut;
        EXPECT_GT(undone, 0) << c.cut;
        EXPECT_EQ(hex_bytes(torn_page(c.cut)), hex_bytes(page)) << c.cut << ": the seed decides";
    }
}

// The CPU stands still while the flash erases and writes a page, and the
// UART goes on receiving: of a frame a host sends meanwhile, the receive
// buffer keeps two characters and the shift register a third, which comes
// with DOR; the rest is lost. The firmware drops the character with DOR, so
// what follows is not taken for the rest of that frame: here the last three
// bytes of a read frame, which would make one with the kept "b x 2".
TEST(VirtualChipFaults, UartOverrunsWhileThePageIsProgrammed) {
    VirtualChip chip(bootloader_image(RATE));
    const RawLine line(chip.terminal(), RATE);
    Bytes request = frame(WRITE, 0x0100, page_of(0x10));
    const Bytes read = frame(READ, 0x06C0);
    request.insert(request.end(), read.begin(), read.end());
    line.send(request);
    EXPECT_EQ(hex_bytes(line.receive(1, REPLY_LIMIT)), hex_bytes({WRITTEN})) << chip.log_text();
    ASSERT_TRUE(chip.await_log("lost " + hex_bytes({read[5]}) + " (overrun", REPLY_LIMIT)) << chip.log_text();
    for (const std::uint8_t lost : {read[3], read[4]})
        EXPECT_NE(chip.log_text().find("lost " + hex_bytes({lost}) + " (overrun"), std::string::npos)
            << chip.log_text();
    line.send(Bytes(read.begin() + 3, read.end()));
    EXPECT_EQ(hex_bytes(line.receive(PAGE, REPLY_LIMIT)), "") << "the character with DOR was taken\n"
                                                              << chip.log_text();
}

TEST(VirtualChipOptions, RefusesAPowerCutThatCannotBe) {
    for (const std::string value :
         {"tearing:1", "erased:0", "writing", "written:x", "erased:1:5", "writing:1:", "erasing:1:x"}) {
        const ProcessResult result =
            run_process({VIRTUAL_CHIP_PATH, "--flash-in", bootloader_image(RATE), "--power-cut", value}, 10s);
        EXPECT_EQ(result.status, 2) << value;
        EXPECT_EQ(result.err,
                  "virtual_chip: --power-cut takes erased:K, written:K, erasing:K[:SEED] or writing:K[:SEED] with K "
                  "from 1, not '" +
                      value + "'\n");
    }
}

TEST(VirtualChipOptions, RefusesABadWriteThatCannotBe) {
    for (const std::string value : {"150", "6c0", "140:0", "x", "140:", ":2"}) {
        const ProcessResult result =
            run_process({VIRTUAL_CHIP_PATH, "--flash-in", bootloader_image(RATE), "--bad-write", value}, 10s);
        EXPECT_EQ(result.status, 2) << value;
        EXPECT_EQ(result.err,
                  "virtual_chip: --bad-write takes ADDRESS or ADDRESS:N, a page's start below 06C0 in "
                  "hexadecimal and N from 1, not '" +
                      value + "'\n");
    }
}

TEST(VirtualChipOptions, RefusesHostNoiseThatCannotBe) {
    for (const std::string value : {"0:41", "2", "2:", ":41", "2:100", "x:41", "2:4g", "2:-1"}) {
        const ProcessResult result =
            run_process({VIRTUAL_CHIP_PATH, "--flash-in", bootloader_image(RATE), "--host-noise", value}, 10s);
        EXPECT_EQ(result.status, 2) << value;
        EXPECT_EQ(result.err,
                  "virtual_chip: --host-noise takes K:BYTE, K from 1 and BYTE in hexadecimal (00 to ff), not '" +
                      value + "'\n");
    }
}

TEST(VirtualChipOptions, RefusesAnUptimeMarkThatCannotBe) {
    for (const std::string value : {"0", "-5", "60001", "x", "300ms"}) {
        const ProcessResult result =
            run_process({VIRTUAL_CHIP_PATH, "--flash-in", bootloader_image(RATE), "--uptime-mark", value}, 10s);
        EXPECT_EQ(result.status, 2) << value;
        EXPECT_EQ(result.err, "virtual_chip: bad --uptime-mark: '" + value + "' (milliseconds, 1 to 60000)\n");
    }
}

struct BadBoardOption {
    std::vector<std::string> options;
    std::string complaint;
};

// The board's wiring is checked before the chip starts: a circuit on a line
// the board does not have, a circuit with no lines to hang on, and a circuit
// on a chip whose low fuse selects a clock the datasheet reserves, which has
// no start-up time to wait.
TEST(VirtualChipOptions, RefusesAWiringThatCannotBe) {
    const std::string socket = "/tmp/never-bound";
    const BadBoardOption cases[] = {
        {{"--modem-socket", socket, "--auto-reset", "cts"}, "--auto-reset takes dtr, rts or none, not 'cts'"},
        {{"--auto-reset", "dtr"}, "--auto-reset needs --modem-socket: the circuit hangs on the port's modem lines"},
        {{"--modem-socket", socket, "--auto-reset", "dtr", "--low-fuse", "f1"},
         "the low fuse selects a reserved clock or start-up setting"},
        {{"--modem-socket", socket, "--auto-reset", "rts", "--low-fuse", "f4"},
         "the low fuse selects a reserved clock or start-up setting"},
    };
    for (const BadBoardOption& c : cases) {
        std::vector<std::string> arguments{VIRTUAL_CHIP_PATH, "--flash-in", bootloader_image(RATE)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ProcessResult result = run_process(arguments, 10s);
        EXPECT_EQ(result.status, 2) << c.complaint;
        EXPECT_EQ(result.err, "virtual_chip: " + c.complaint + "\n");
        EXPECT_EQ(result.out, "");
    }
}

// ---- the datasheet's rules ------------------------------------------------

// A change to the firmware's source: `from` must occur in it exactly once.
struct Patch {
    std::string from;
    std::string to;
};

// The firmware takes all of its area: a variant makes room for what it adds
// by leaving out RXD's pull-up, set and cleared, which the rules' tests do
// not need.
const Patch ROOM_IN_THE_PULL_UP{"\tsbi _SFR_IO_ADDR(PORTD), PD0\n", ""};
const Patch ROOM_IN_THE_HAND_OVER{"\tcbi _SFR_IO_ADDR(PORTD), PD0\n", ""};

// The firmware built from its source with `patches` applied, as the whole
// image for the chip.
Flash patched_firmware(const TempDir& dir, const std::string& name, std::vector<Patch> patches) {
    std::string source = read_file(FIRMWARE_SOURCE);
    patches.insert(patches.begin(), {ROOM_IN_THE_PULL_UP, ROOM_IN_THE_HAND_OVER});
    for (const Patch& patch : patches) {
        const auto at = source.find(patch.from);
        EXPECT_NE(at, std::string::npos) << name << ": the firmware no longer has\n" << patch.from;
        EXPECT_EQ(source.find(patch.from, at + 1), std::string::npos) << name << ": twice\n" << patch.from;
        if (at != std::string::npos) source.replace(at, patch.from.size(), patch.to);
    }
    const std::string hex = build_for_target(dir, name, dir.write(name + ".S", source),
                                             {"-nostartfiles", "-DF_CPU=7372800", "-DBAUD=" + std::to_string(RATE),
                                              "-Wl,--section-start=.text=0x06C0", "-Wl,--section-start=.boot_jump=0"},
                                             "ihex");
    return flash_of_hex_file(hex);
}

void put_word(Flash& flash, int address, std::uint16_t word) {
    flash[address] = static_cast<std::uint8_t>(word & 0xFF);
    flash[address + 1] = static_cast<std::uint8_t>(word >> 8);
}

// What the test does to the chip to make the firmware reach the code a rule
// is about.
enum class Trigger { power_on, write_page, write_beside_a_jump, write_bootloader_page, watchdog_reset_from_a_jump };

// An application at word 0x0100 (its jump in the slot) that jumps to word 0
// at once, as one does that hands back to its bootloader.
constexpr std::uint16_t JUMP_TO_WORD_0X100 = 0xCDA0, JUMP_FROM_WORD_0X100_TO_0 = 0xCEFF;

Flash prepared_for(Trigger trigger, Flash flash) {
    if (trigger == Trigger::write_beside_a_jump || trigger == Trigger::watchdog_reset_from_a_jump) {
        put_word(flash, APPLICATION_VECTOR, JUMP_TO_WORD_0X100);
        put_word(flash, APPLICATION_CHECK, static_cast<std::uint16_t>(~JUMP_TO_WORD_0X100));
        put_word(flash, 0x0200, trigger == Trigger::watchdog_reset_from_a_jump ? JUMP_FROM_WORD_0X100_TO_0 : 0xCFFF);
    }
    return flash;
}

void pull(Trigger trigger, const VirtualChip& chip) {
    constexpr auto SETTLE = 100ms;
    const RawLine line(chip.terminal(), RATE);
    switch (trigger) {
        case Trigger::power_on:
            break;
        case Trigger::write_page:
        case Trigger::write_beside_a_jump:
            line.send(frame(WRITE, 0x0100, page_of(0x10)));
            line.receive(1, REPLY_LIMIT);
            break;
        case Trigger::write_bootloader_page:
            line.send(frame(WRITE, 0x06C0, Bytes(PAGE, ERASED)));
            line.receive(1, REPLY_LIMIT);
            break;
        case Trigger::watchdog_reset_from_a_jump:
            EXPECT_TRUE(chip.await_log("watchdog reset", ENTRY_WAIT * 3)) << chip.log_text();
            break;
    }
    std::this_thread::sleep_for(SETTLE);
}

struct RuleCase {
    const char* rule;
    Trigger trigger;
    std::vector<Patch> setup;     // in both builds
    std::vector<Patch> breaking;  // only in the variant that breaks the rule
};

// Each rule the virtual chip checks catches a firmware variant, built only
// here, that breaks it, while the firmware itself, driven the same way,
// breaks none. The first variant is the firmware as it was before it
// cleared Z's in-page bits for the slot page's rewrite.
TEST(DatasheetRules, EachCatchesTheFirmwareVariantThatBreaksIt) {
    const Patch eeprom_write_before_programming{
        "\nprogram:\n", "\n\tsbi _SFR_IO_ADDR(EECR), EEMPE\n\tsbi _SFR_IO_ADDR(EECR), EEPE\nprogram:\n"};
    const RuleCase cases[] = {
        {"z-low-bits",
         Trigger::write_beside_a_jump,
         {},
         {{"erase_and_write:\n\tandi ZL, ~(PAGE_BYTES - 1)\n", "erase_and_write:\n"}}},
        {"spm-while-eepe",
         Trigger::write_page,
         {eeprom_write_before_programming},
         {{"eeprom_wait:\n\tsbic _SFR_IO_ADDR(EECR), EEPE\n\trjmp eeprom_wait\n", "eeprom_wait:\n"}}},
        {"spm-on-bootloader",
         Trigger::write_bootloader_page,
         {{"\tbrsh reply                          ; the bootloader's own pages, or beyond the flash\n", ""}},
         {{"\tcpc ZH, r25\n\tbrsh self_program_done\n", "\tcpc ZH, r25\n"}}},
        {"buffer-refill",
         Trigger::write_page,
         {},
         {{"\trcall self_program\n\tcpi YL", "\trcall self_program\n\trcall self_program\n\tcpi YL"}}},
        {"spm-late",
         Trigger::write_page,
         {},
         {{"\tout _SFR_IO_ADDR(SPMCSR), r16\n\tspm\n", "\tspm\n"},
          {"\tcpi ZL, 2  ", "\tout _SFR_IO_ADDR(SPMCSR), r16\n\tcpi ZL, 2  "}}},
        {"watchdog-untimed", Trigger::power_on, {}, {{"1:\tout _SFR_IO_ADDR(WDTCSR), r18\n", "1:\n"}}},
        {"watchdog-wdrf",
         Trigger::watchdog_reset_from_a_jump,
         {},
         {{"\tout _SFR_IO_ADDR(MCUSR), zero\n\tldi r18, WATCHDOG_CHANGE\n", "\tldi r18, WATCHDOG_CHANGE\n"},
          {"2:\tbreq 2b", "2:\tbreq 2b\n\tout _SFR_IO_ADDR(MCUSR), zero"}}},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.rule);
        TempDir dir;
        std::vector<Patch> breaking = c.setup;
        breaking.insert(breaking.end(), c.breaking.begin(), c.breaking.end());
        const struct {
            const char* name;
            std::vector<Patch> patches;
            bool breaks;
        } builds[] = {{"kept", c.setup, false}, {"broken", breaking, true}};
        for (const auto& build : builds) {
            const Flash flash = prepared_for(c.trigger, patched_firmware(dir, build.name, build.patches));
            const std::string flash_in = dir.file(std::string(build.name) + ".bin");
            write_flash_file(flash_in, flash);
            VirtualChip chip(flash_in);
            chip.judge_broken_rules_myself();
            pull(c.trigger, chip);
            const std::vector<std::string> broken = chip.broken_rules();
            const bool caught = std::any_of(broken.begin(), broken.end(), [&](const std::string& rule) {
                return rule.starts_with(std::string(c.rule) + ": ");
            });
            EXPECT_EQ(caught, build.breaks) << build.name << "\n" << chip.log_text();
            if (!build.breaks) EXPECT_EQ(broken, std::vector<std::string>{}) << build.name;
        }
    }
}

// Code that runs away into the page loop with the key in r24 (a brown-out, a
// stray jump; the sample application leaves 0xA5 there) programs the page
// Z points into with whatever RAM holds, but word 0 keeps the jump into the
// bootloader: the SPM routine, not the frame parser, puts it there.
TEST(DatasheetRules, CodeRunningAwayIntoThePageLoopKeepsWordZero) {
    TempDir dir;
    const Patch run_away_into_the_page_loop{
        "\trcall slot_check\n\tbreq next_frame\n\tset\n",
        "\tldi ZL, PAGE_BYTES\n\tclr ZH\n\tldi YL, lo8(page_buffer + PAGE_BYTES)\n\tldi r24, SPM_KEY\n\trjmp "
        "fill_word\n"};
    const Flash image = patched_firmware(dir, "runaway", {run_away_into_the_page_loop});
    const std::string flash_in = dir.file("runaway.bin");
    write_flash_file(flash_in, image);
    VirtualChip chip(flash_in);
    ASSERT_TRUE(chip.await_log("power-up", REPLY_LIMIT));
    std::this_thread::sleep_for(REPLY_LIMIT);
    const Flash flash = chip.stop();
    EXPECT_NE(hex_bytes(slice(flash, 2, PAGE - 2)), hex_bytes(Flash(PAGE - 2, ERASED))) << "page 0 was programmed";
    EXPECT_EQ(hex_bytes(slice(flash, 0, 2)), "5f c3");
}

// Code a tear left may jump or read the flash far past its end. The chip
// decodes only the address bits its flash has, so both land inside it, and
// each program here erases page 0x0100 only if they do: the jump by running
// the last word (a jump to the erase at word 0x0010), the read by finding
// the flash's last byte (0xcc) at Z = ffff.
TEST(VirtualChipFaults, AddressesPastTheFlashWrapRoundIt) {
    constexpr int ERASED_ONLY_AFTER_THE_WRAP = 0x0100;
    const std::vector<std::uint16_t> erase_page_0x100 = {0xE0E0, 0xE0F1, 0xE003, 0xBF07, 0x95E8, 0xCFFF};
    const struct {
        const char* name;
        std::vector<std::uint16_t> program;  // from word 0; both set Z = ffff first
    } cases[] = {
        {"ijmp", {0xEFEF, 0xEFFF, 0x9409}},
        {"lpm", {0xEFEF, 0xEFFF, 0x9104, 0x3C0C, 0xF7F9, 0xC00A}},  // lpm r16, Z; cpi r16, 0xcc; brne .
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Flash flash(FLASH_SIZE, ERASED);
        for (std::size_t i = 0; i < c.program.size(); ++i) put_word(flash, static_cast<int>(2 * i), c.program[i]);
        for (std::size_t i = 0; i < erase_page_0x100.size(); ++i)
            put_word(flash, static_cast<int>(0x0020 + 2 * i), erase_page_0x100[i]);
        put_word(flash, FLASH_SIZE - 2, 0xCC10);  // rjmp to word 0x0010, whose high byte lpm finds at ffff
        std::fill_n(flash.begin() + ERASED_ONLY_AFTER_THE_WRAP, PAGE, 0x00);
        const std::string flash_in = dir.file("wild.bin");
        write_flash_file(flash_in, flash);
        VirtualChip chip(flash_in, {"--uptime-mark", "200"});
        EXPECT_TRUE(chip.await_log("up 200 ms", 5s)) << chip.log_text();
        EXPECT_EQ(hex_bytes(slice(chip.stop(), ERASED_ONLY_AFTER_THE_WRAP, PAGE)), hex_bytes(Flash(PAGE, ERASED)));
    }
}

// A load through a pointer past the data space (code a tear left) stops the
// simulated CPU; the chip's process runs on and keeps its flash, rather than
// reading past its own memory (which the sanitizers' build shows).
TEST(VirtualChipFaults, ALoadPastTheDataSpaceStopsOnlyTheCpu) {
    TempDir dir;
    Flash flash(FLASH_SIZE, ERASED);
    const std::uint16_t load_through_0xffff[] = {0xEFEF, 0xEFFF, 0x8100, 0xCFFF};  // Z = ffff; ld r16, Z
    for (int i = 0; i < 4; ++i) put_word(flash, 2 * i, load_through_0xffff[i]);
    const std::string flash_in = dir.file("load.bin");
    write_flash_file(flash_in, flash);
    VirtualChip chip(flash_in, {"--uptime-mark", "200"});
    EXPECT_TRUE(chip.await_log("up 200 ms", 5s)) << chip.log_text();
    EXPECT_EQ(hex_bytes(slice(chip.stop(), 0, 8)), "ef ef ff ef 00 81 ff cf");
}

}  // namespace
}  // namespace vorla
