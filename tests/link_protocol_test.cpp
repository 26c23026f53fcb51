// The link layer of the tool driven directly against the simulated device
// over its pseudo-terminal: the bytes on the wire and the reply handling.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "app/run.hpp"
#include "app/console_text.hpp"
#include "common/fatal.hpp"
#include "common/interrupt.hpp"
#include "image/flash_image.hpp"
#include "link/protocol.hpp"
#include "link/serial_link.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

class LinkTest : public ::testing::Test {
protected:
    void open(std::vector<std::string> device_options = {}) {
        device.emplace(std::move(device_options));
        link = std::make_unique<BootLink>(line);
        link_open(*link, device->terminal(), 115200);
    }
    std::string log_after_close() {
        line.close();
        device->stop();
        return device->log_text();
    }
    static double seconds_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::optional<SimulatedDevice> device;
    SerialLink line;
    std::unique_ptr<BootLink> link;
};

TEST(FrameCheck, KnownFrames) {
    const struct {
        std::uint8_t code;
        int address;
        unsigned seed;
        std::uint8_t check;
    } cases[] = {
        {CMD_RUN, 0x0000, 0, 0xFD},
        {CMD_READ_PAGE, 0x0020, 0, 0xDE},
        {CMD_READ_PAGE, 0x06C0, 0, 0x38},
        {CMD_WRITE_PAGE, 0x0000, 0, 0xFF},
        {CMD_WRITE_PAGE, 0x0000, 32 * 0xFF, 0x1F},  // an erased page: the seed
                                                    // counts modulo 256
        {CMD_READ_PAGE, 0x00FE, 0, 0x00},           // a sum that is a multiple of 256
    };
    for (const auto& c : cases) EXPECT_EQ(frame_check(c.code, c.address, c.seed), c.check) << c.address;
}

TEST_F(LinkTest, OpenSendsFourSyncBytesAndNothingElse) {
    open();
    EXPECT_EQ(log_after_close(), SYNC_LINES);
}

TEST_F(LinkTest, CommandFramesOnTheWire) {
    open();
    std::array<std::uint8_t, PAGE_SIZE> page{};
    EXPECT_EQ(read_page(*link, 0x0020, page).arrived, PAGE_SIZE);
    run_application(*link, 0x0000);
    const std::string log = log_after_close();
    EXPECT_NE(log.find(std::string(SYNC_LINES) + "frame 62 78 02 20 00 de -> ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find("frame 62 78 03 00 00 fd -> ok\ntx 52\n"), std::string::npos) << log;
}

TEST_F(LinkTest, WritePageOfZerosAndItsAcknowledge) {
    open();
    const std::array<std::uint8_t, PAGE_SIZE> zeros{};
    EXPECT_EQ(write_page(*link, 0x0000, zeros), std::optional<std::uint8_t>(0x41));
    line.close();
    const Flash flash = device->stop();
    EXPECT_EQ(device->log_text(), std::string(SYNC_LINES) + "frame 62 78 01 00 00 ff data " +
                                      hex_bytes(std::vector<std::uint8_t>(32, 0)) + " -> ok\ntx 41\n");
    ASSERT_EQ(flash.size(), static_cast<std::size_t>(IMAGE_SIZE));
    EXPECT_EQ(Flash(flash.begin(), flash.begin() + PAGE_SIZE), Flash(PAGE_SIZE, 0));
}

TEST_F(LinkTest, ReadPageDeliversThePage) {
    open();
    std::array<std::uint8_t, PAGE_SIZE> page{};
    EXPECT_EQ(read_page(*link, 0x0000, page).arrived, PAGE_SIZE);
    EXPECT_EQ(page[0], 0x5F);
    EXPECT_EQ(page[1], 0xC3);
    EXPECT_EQ(page[31], 0xFF);
}

TEST_F(LinkTest, ShortReadTimesOutAndKeepsWhatArrived) {
    open({"--read-limit", "5"});
    std::array<std::uint8_t, PAGE_SIZE> page;
    page.fill(0xAA);
    EXPECT_EQ(read_page(*link, 0x06C0, page).arrived, 5);
    EXPECT_NE(page[4], 0xAA);
    for (int i = 5; i < PAGE_SIZE; ++i) EXPECT_EQ(page[i], 0xAA) << i;
}

TEST_F(LinkTest, SilentDeviceUsesTheWholeBudget) {
    open({"--silent"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive_byte(*link, 50), std::nullopt);
    // 49 pauses of at least 1 ms each.
    EXPECT_GE(seconds_since(start), 0.049);

    // A board that has never answered: each page frame goes out again, up to
    // the limit, each with its whole budget, and then the board is given up.
    const std::array<std::uint8_t, PAGE_SIZE> data{};
    start = std::chrono::steady_clock::now();
    try {
        write_page(*link, 0x0040, data);
        ADD_FAILURE() << "a board that never answers is given up";
    } catch (const NoAnswer& silent) {
        EXPECT_EQ(silent.frames, MOST_UNANSWERED_AT_START);
    }
    EXPECT_GE(seconds_since(start), MOST_UNANSWERED_AT_START * (1.999 + 0.012));
}

// The first frame lost (a board still starting), the next one answered: the
// frame is sent again, and once the board has answered a silent frame keeps
// its plain budget.
TEST_F(LinkTest, FrameUnansweredBeforeTheFirstAnswerGoesOutAgain) {
    open({"--mute-frames", "1,3"});
    const std::array<std::uint8_t, PAGE_SIZE> data{};
    EXPECT_EQ(write_page(*link, 0x0040, data), std::optional<std::uint8_t>('A'));
    EXPECT_EQ(link->unanswered_at_start, 1);
    EXPECT_EQ(write_page(*link, 0x0060, data), std::nullopt);
    EXPECT_EQ(link->unanswered_at_start, 1);
}

// A reply with a byte waiting after it is read again: here every reply is
// followed by stray bytes, so the second read, agreeing with the first,
// settles it. A device that corrupts nothing gives the right bytes.
TEST_F(LinkTest, ReplyFollowedByStrayBytesIsReadAgain) {
    open({"--garbage", "--stray-byte", "1"});
    std::array<std::uint8_t, PAGE_SIZE> page{};
    const PageReply reply = read_page(*link, 0x0000, page);
    EXPECT_EQ(reply.arrived, PAGE_SIZE);
    EXPECT_FALSE(reply.disturbed);
    EXPECT_EQ(page[0], 0x5F);
    EXPECT_EQ(page[1], 0xC3);
    EXPECT_EQ(page[31], 0xFF);
    const std::string log = log_after_close();
    EXPECT_EQ(count_of(log, "frame 62 78 02"), 2) << log;
}

TEST_F(LinkTest, ByteWaitingAtTheLastPollIsTaken) {
    open();
    send_command(*link, CMD_RUN, 0x0000, 0);
    // Let the reply arrive, then allow a single poll: it must still be taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receive_byte(*link, 1), std::optional<std::uint8_t>(0x52));
}

TEST_F(LinkTest, UnpluggedDeviceEndsTheWaitAtOnce) {
    open({"--hangup-after", "1"});
    std::array<std::uint8_t, PAGE_SIZE> page{};
    read_page(*link, 0x0000, page);
    const auto start = std::chrono::steady_clock::now();
    try {
        read_page(*link, 0x0020, page);
        ADD_FAILURE() << "a lost port must end the run";
    } catch (const Fatal& fatal) {
        EXPECT_EQ(console_stream(fatal.failure), Stream::err);
        EXPECT_EQ(console_message(fatal.failure), "Fatal: COM port lost (" + device->terminal() + ":).\n");
    }
    EXPECT_LT(seconds_since(start), 1.0);
}

// Bytes that came outside a reply must not be taken for the next reply.
TEST_F(LinkTest, StrayBytesBeforeACommandAreThrownAway) {
    open({"--garbage"});
    std::array<std::uint8_t, PAGE_SIZE> page{};
    EXPECT_EQ(read_page(*link, 0x0000, page).arrived, PAGE_SIZE);
    // Let the three stray bytes after that reply arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(line.pending(), 0);
    EXPECT_EQ(read_page(*link, 0x0020, page).arrived, PAGE_SIZE);
    std::array<std::uint8_t, PAGE_SIZE> erased;
    erased.fill(0xFF);
    EXPECT_EQ(page, erased);
}

// An interrupt asked for before the first frame: that frame never goes out,
// and the line says that nothing changed. In a child process, as the request
// lasts for the rest of the process.
TEST(InterruptBeforeTheFirstFrame, SendsNothingAndSaysSo) {
    TempDir dir;
    const std::string app = dir.write("app.hex", ":0200000012C02C\n:00000001FF\n");
    const std::string app_with_0020 = dir.write("app-0020.hex", ":0200000012C02C\n:020020000102DB\n:00000001FF\n");
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        // The first frame of a write or a verify reads the bootloader's first
        // page, to tell which bootloader answers, before any page of the file.
        {"write", {app_with_0020}, "^Interrupted before the first page: the chip was not changed\\.\n$"},
        {"verify only", {"-v", app}, "^Interrupted before the first page: the chip was not changed\\.\n$"},
        {"boot", {"-r"}, "^Interrupted before starting the application: it was not started\\.\n$"},
    };
    constexpr int SIGINT_STATUS = 130;
    for (const auto& c : cases) {
        SimulatedDevice device;
        std::vector<std::string> arguments = {"vorlaFlash", "-c" + device.terminal(), "-b115200"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::vector<const char*> argv;
        for (const std::string& argument : arguments) argv.push_back(argument.c_str());
        EXPECT_EXIT(
            {
                note_interrupt(SIGINT_STATUS);
                std::exit(run_and_report(interpret_command_line(argv), Console{stdout, stderr}));
            },
            ::testing::ExitedWithCode(SIGINT_STATUS), c.message)
            << c.name;
        device.stop();
        EXPECT_EQ(device.log_text(), SYNC_LINES) << c.name;
    }
}

}  // namespace
}  // namespace vorla
