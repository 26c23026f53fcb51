// Plays the host against the simulated bootloader over a real pseudo-terminal.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vorla::testing::hex_bytes;
using vorla::testing::SimulatedDevice;
using vorla::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PAGE_SIZE = 32;
constexpr std::size_t FRAME_HEADER_SIZE = 6;
constexpr std::size_t FLASH_SIZE = 2048;
constexpr std::size_t BOOTLOADER_START = 0x06C0;
constexpr std::uint8_t CMD_WRITE = 1;
constexpr std::uint8_t CMD_READ = 2;
constexpr std::uint8_t ACK_OK = 'A';
constexpr std::uint8_t ACK_BAD_CHECK = 'C';
constexpr std::uint8_t ACK_PROTECTED = 'P';
constexpr std::uint8_t ACK_WRONG = 'N';
constexpr std::uint8_t RUN_STARTED = 'R';
constexpr std::uint8_t GARBAGE = 0x3F;
constexpr int EXIT_BAD_INPUT = 2;

// How long to wait for something that must happen, and how long to listen
// for something that must not.
constexpr auto PATIENCE = 3s;
constexpr auto SILENCE = 120ms;

const Bytes SYNC(4, 0xFF);
const Bytes RUN_AT_0000 = {0x62, 0x78, 0x03, 0x00, 0x00, 0xFD};
const Bytes READ_AT_0020 = {0x62, 0x78, 0x02, 0x20, 0x00, 0xDE};
const Bytes READ_AT_06C0 = {0x62, 0x78, 0x02, 0xC0, 0x06, 0x38};

Bytes zero_write_at_0000() {
    Bytes frame = {0x62, 0x78, 0x01, 0x00, 0x00, 0xFF};
    frame.resize(FRAME_HEADER_SIZE + PAGE_SIZE, 0x00);
    return frame;
}

Bytes command_frame(std::uint8_t code, std::uint16_t address, const Bytes& data = {}) {
    const auto low = static_cast<std::uint8_t>(address & 0xFF);
    const auto high = static_cast<std::uint8_t>(address >> 8);
    const unsigned sum = std::accumulate(data.begin(), data.end(), 0U) + code + low + high;
    Bytes frame = {0x62, 0x78, code, low, high, static_cast<std::uint8_t>(0x100 - sum % 256)};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

Bytes with_wrong_check(Bytes frame) {
    ++frame[5];
    return frame;
}

Bytes page_pattern(std::uint8_t first) {
    Bytes page(PAGE_SIZE);
    std::iota(page.begin(), page.end(), first);
    return page;
}

// The documented power-on content: an erased application area that jumps to
// the bootloader, and a bootloader area of (address * 7 + 3) & 0x7F.
Bytes default_flash() {
    Bytes flash(FLASH_SIZE, 0xFF);
    flash[0] = 0x5F;
    flash[1] = 0xC3;
    for (std::size_t address = BOOTLOADER_START; address < FLASH_SIZE; ++address) {
        flash[address] = static_cast<std::uint8_t>((address * 7 + 3) & 0x7F);
    }
    return flash;
}

Bytes slice(const Bytes& bytes, std::size_t start, std::size_t length = PAGE_SIZE) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                 bytes.begin() + static_cast<std::ptrdiff_t>(start + length));
}

template <typename Sequence>
Sequence concat(Sequence first, const Sequence& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::string frame_line(const Bytes& frame, const std::string& status) {
    const std::string data =
        frame.size() > FRAME_HEADER_SIZE ? " data " + hex_bytes(slice(frame, FRAME_HEADER_SIZE)) : "";
    return "frame " + hex_bytes(slice(frame, 0, FRAME_HEADER_SIZE)) + data + " -> " + status;
}

std::string tx_line(const Bytes& reply) { return "tx " + hex_bytes(reply); }

Lines noise_lines(const Bytes& bytes) {
    Lines lines;
    for (const std::uint8_t byte : bytes) {
        lines.push_back("noise " + hex_bytes({byte}));
    }
    return lines;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The host's end of the line, set up the way the host tool sets it up.
class HostPort {
public:
    HostPort(const std::string& path, speed_t speed) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_.get() < 0) {
            ADD_FAILURE() << "cannot open " << path;
            return;
        }
        ::tcgetattr(fd_.get(), &terminal_settings_);
        termios settings = terminal_settings_;
        ::cfmakeraw(&settings);
        ::cfsetspeed(&settings, speed);
        ::tcsetattr(fd_.get(), TCSANOW, &settings);
    }

    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Up to count bytes: as many as arrive within the patience.
    Bytes receive(std::size_t count, std::chrono::milliseconds patience = PATIENCE) const {
        const auto deadline = Clock::now() + patience;
        Bytes received;
        while (received.size() < count && wait(deadline)) {
            std::array<std::uint8_t, 64> buffer{};
            const ssize_t got = ::read(fd_.get(), buffer.data(), std::min(buffer.size(), count - received.size()));
            if (got <= 0) {
                break;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + got);
        }
        return received;
    }

    Bytes exchange(const Bytes& request, std::size_t reply_size) const {
        send(request);
        return receive(reply_size);
    }

    bool stays_quiet() const { return receive(1, SILENCE).empty(); }

    // The terminal's settings put back, as a host does before it closes the
    // port: their echo sends whatever the device sends back to it.
    void put_the_terminal_back() const { ::tcsetattr(fd_.get(), TCSANOW, &terminal_settings_); }

    bool sees_hangup() const {
        const auto deadline = Clock::now() + PATIENCE;
        while (const short events = wait(deadline)) {
            if ((events & POLLHUP) != 0) {
                return true;
            }
            std::uint8_t byte = 0;
            const ssize_t got = ::read(fd_.get(), &byte, 1);
            if (got == 0 || (got < 0 && errno == EIO)) {
                return true;
            }
        }
        return false;
    }

private:
    // The poll events, or 0 when the deadline passed first.
    short wait(Clock::time_point deadline) const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        return ready > 0 ? watched.revents : 0;
    }

    Fd fd_;
    termios terminal_settings_{};
};

bool exits_by_itself(SimulatedDevice& device) {
    const auto deadline = Clock::now() + PATIENCE;
    while (!device.has_exited()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string hex_record(std::uint8_t type, std::uint16_t offset, const Bytes& data) {
    Bytes record = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                    static_cast<std::uint8_t>(offset & 0xFF), type};
    record = concat(record, data);
    record.push_back(static_cast<std::uint8_t>(0x100 - std::accumulate(record.begin(), record.end(), 0U) % 256));
    std::string text = ":";
    for (const std::uint8_t byte : record) {
        static constexpr char DIGITS[] = "0123456789ABCDEF";
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text + "\r\n";
}

TEST(BootloaderSim, ReadsDefaultFlashAfterSync) {
    const Bytes flash = default_flash();
    const Bytes read_at_0000 = command_frame(CMD_READ, 0x0000);
    const Bytes read_at_07f0 = command_frame(CMD_READ, 0x07F0);
    // Past the end of the flash the device reads erased bytes.
    const Bytes last_half_page = concat(slice(flash, 0x07F0, 16), Bytes(16, 0xFF));
    SimulatedDevice device;
    const HostPort host(device.terminal(), B115200);
    host.send(SYNC);
    EXPECT_EQ(host.exchange(READ_AT_0020, PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));
    EXPECT_EQ(host.exchange(READ_AT_06C0, PAGE_SIZE), slice(flash, 0x06C0));
    EXPECT_EQ(host.exchange(read_at_0000, PAGE_SIZE), slice(flash, 0));
    EXPECT_EQ(host.exchange(read_at_07f0, PAGE_SIZE), last_half_page);

    EXPECT_EQ(device.stop(), flash);
    EXPECT_EQ(device.log(), concat(noise_lines(SYNC), {
                                                          frame_line(READ_AT_0020, "ok"),
                                                          tx_line(Bytes(PAGE_SIZE, 0xFF)),
                                                          frame_line(READ_AT_06C0, "ok"),
                                                          tx_line(slice(flash, 0x06C0)),
                                                          "frame 62 78 02 00 00 fe -> ok",
                                                          tx_line(slice(flash, 0)),
                                                          "frame 62 78 02 f0 07 07 -> ok",
                                                          tx_line(last_half_page),
                                                      }));
}

TEST(BootloaderSim, ProgramsPageAndReadsItBack) {
    SimulatedDevice device;
    const HostPort host(device.terminal(), B115200);
    host.send(SYNC);
    EXPECT_EQ(host.exchange(zero_write_at_0000(), 1), Bytes{ACK_OK});
    EXPECT_EQ(host.exchange(command_frame(CMD_READ, 0x0000), PAGE_SIZE), Bytes(PAGE_SIZE, 0x00));

    Bytes expected = default_flash();
    std::fill_n(expected.begin(), PAGE_SIZE, 0x00);
    EXPECT_EQ(device.stop(), expected);
    EXPECT_EQ(device.log(), concat(noise_lines(SYNC),
                                   {
                                       "frame 62 78 01 00 00 ff data " + hex_bytes(Bytes(PAGE_SIZE, 0x00)) + " -> ok",
                                       "tx 41",
                                       "frame 62 78 02 00 00 fe -> ok",
                                       tx_line(Bytes(PAGE_SIZE, 0x00)),
                                   }));
}

TEST(BootloaderSim, AnswersWritesByCheckAndAddress) {
    struct Case {
        const char* name;
        std::uint16_t address;
        bool damaged;
        std::uint8_t reply;
        const char* status;
    };
    const Case cases[] = {
        {"first page", 0x0000, false, ACK_OK, "ok"},
        {"last application page", 0x06A0, false, ACK_OK, "ok"},
        {"damaged check", 0x0040, true, ACK_BAD_CHECK, "bad-check"},
        {"damaged check in the bootloader area", 0x06C0, true, ACK_BAD_CHECK, "bad-check"},
        {"bootloader start", 0x06C0, false, ACK_PROTECTED, "protected"},
        {"last bootloader page", 0x07E0, false, ACK_PROTECTED, "protected"},
        {"not page aligned", 0x0010, false, ACK_PROTECTED, "protected"},
        {"beyond the flash", 0x0800, false, ACK_PROTECTED, "protected"},
    };
    SimulatedDevice device;
    const HostPort host(device.terminal(), B115200);
    Bytes expected_flash = default_flash();
    Lines expected_log;
    std::uint8_t first_data_byte = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = page_pattern(first_data_byte);
        first_data_byte += PAGE_SIZE;
        const Bytes valid = command_frame(CMD_WRITE, c.address, data);
        const Bytes frame = c.damaged ? with_wrong_check(valid) : valid;
        EXPECT_EQ(host.exchange(frame, 1), Bytes{c.reply});
        if (c.reply == ACK_OK) {
            std::ranges::copy(data, expected_flash.begin() + c.address);
        }
        expected_log.insert(expected_log.end(), {frame_line(frame, c.status), tx_line({c.reply})});
    }
    EXPECT_TRUE(host.stays_quiet());
    EXPECT_EQ(device.stop(), expected_flash);
    EXPECT_EQ(device.log(), expected_log);
}

TEST(BootloaderSim, StartedApplicationIgnoresTheLine) {
    SimulatedDevice device;
    const HostPort host(device.terminal(), B115200);
    EXPECT_EQ(host.exchange(RUN_AT_0000, 1), Bytes{RUN_STARTED});
    host.send(concat(concat(READ_AT_0020, zero_write_at_0000()), {0x00}));
    EXPECT_TRUE(host.stays_quiet());

    EXPECT_EQ(device.stop(), default_flash());
    EXPECT_EQ(device.log(), (Lines{
                                frame_line(RUN_AT_0000, "ok"),
                                "tx 52",
                                frame_line(READ_AT_0020, "ignored"),
                                frame_line(zero_write_at_0000(), "ignored"),
                                "noise 00",
                            }));
}

// The echoing application on a line that echoes back gets every byte it
// sends back as a new one, for ever: a stop still ends the device at once.
TEST(BootloaderSim, StopsAtOnceWhileItsEchoComesBack) {
    constexpr auto STOPPED_WITHIN = 2s;
    SimulatedDevice device({"--application-echo"});
    {
        const HostPort host(device.terminal(), B115200);
        EXPECT_EQ(host.exchange(RUN_AT_0000, 1), Bytes{RUN_STARTED});
        host.put_the_terminal_back();
        // Enough bytes that one is always on its way back.
        host.send(Bytes(40, 'z'));
        std::this_thread::sleep_for(SILENCE);
    }
    const auto asked = Clock::now();
    device.stop();
    EXPECT_LT(Clock::now() - asked, STOPPED_WITHIN);
}

TEST(BootloaderSim, LeavesDamagedAndUnknownFramesUnanswered) {
    const Bytes unknown = {0x62, 0x78, 0x07, 0x00, 0x00, 0xF9};
    const Bytes frames[] = {with_wrong_check(READ_AT_0020), with_wrong_check(RUN_AT_0000), unknown};
    SimulatedDevice device;
    const HostPort host(device.terminal(), B115200);
    for (const Bytes& frame : frames) {
        host.send(frame);
        EXPECT_TRUE(host.stays_quiet()) << hex_bytes(frame);
    }
    // The damaged run command must not have started the application.
    EXPECT_EQ(host.exchange(READ_AT_0020, PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));

    device.stop();
    EXPECT_EQ(device.log(), (Lines{
                                frame_line(frames[0], "bad-check"),
                                frame_line(frames[1], "bad-check"),
                                frame_line(unknown, "unknown-code"),
                                frame_line(READ_AT_0020, "ok"),
                                tx_line(Bytes(PAGE_SIZE, 0xFF)),
                            }));
}

TEST(BootloaderSim, FindsFramesAmongNoise) {
    // A start byte followed by anything but the mark is noise, and a second
    // start byte may open the frame; inside a frame every byte is the frame's.
    const Bytes noise = {0x00, 0x62, 0x41, 0x62};
    const Bytes read_at_0062 = command_frame(CMD_READ, 0x0062);
    SimulatedDevice device;
    const HostPort host(device.terminal(), B115200);
    EXPECT_EQ(host.exchange(concat(noise, READ_AT_0020), PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));
    EXPECT_EQ(host.exchange(read_at_0062, PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));

    device.stop();
    EXPECT_EQ(device.log(), concat(noise_lines(noise), {
                                                           frame_line(READ_AT_0020, "ok"),
                                                           tx_line(Bytes(PAGE_SIZE, 0xFF)),
                                                           frame_line(read_at_0062, "ok"),
                                                           tx_line(Bytes(PAGE_SIZE, 0xFF)),
                                                       }));
}

TEST(BootloaderSim, MisbehavesOnRequest) {
    const Bytes flash = default_flash();
    const Bytes read_at_0000 = command_frame(CMD_READ, 0x0000);
    Bytes corrupted_page = slice(flash, 0);
    corrupted_page[1] ^= 0x01;
    corrupted_page[31] ^= 0x01;
    const Bytes garbage(3, GARBAGE);
    constexpr std::uint8_t STRAY = 0x55;
    const Bytes erased_page_and_garbage = concat(Bytes(PAGE_SIZE, 0xFF), garbage);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Bytes request;
        Bytes reply;
        Bytes first_page_after;
        std::string last_log_line;
    };
    const Case cases[] = {
        {"silent, yet programs",
         {"--silent"},
         zero_write_at_0000(),
         {},
         Bytes(PAGE_SIZE, 0x00),
         frame_line(zero_write_at_0000(), "ok")},
        {"read limit",
         {"--read-limit", "5"},
         read_at_0000,
         slice(flash, 0, 5),
         slice(flash, 0),
         tx_line(slice(flash, 0, 5))},
        // Only the named pages are cut.
        {"read limit on another page",
         {"--read-limit", "5", "--read-limit-pages", "20"},
         read_at_0000,
         slice(flash, 0),
         slice(flash, 0),
         tx_line(slice(flash, 0))},
        {"read limit on this page",
         {"--read-limit", "5", "--read-limit-pages", "0x0000,20"},
         read_at_0000,
         slice(flash, 0, 5),
         slice(flash, 0),
         tx_line(slice(flash, 0, 5))},
        {"corrupt reads, intact flash",
         {"--corrupt", "0x0001,1f"},
         read_at_0000,
         corrupted_page,
         slice(flash, 0),
         tx_line(corrupted_page)},
        {"wrong acknowledge, yet programs",
         {"--wrong-ack"},
         zero_write_at_0000(),
         {ACK_WRONG},
         Bytes(PAGE_SIZE, 0x00),
         "tx 4e"},
        {"garbage after a read",
         {"--garbage"},
         READ_AT_0020,
         erased_page_and_garbage,
         slice(flash, 0),
         tx_line(erased_page_and_garbage)},
        {"garbage after a write",
         {"--garbage"},
         zero_write_at_0000(),
         concat({ACK_OK}, garbage),
         Bytes(PAGE_SIZE, 0x00),
         "tx 41 3f 3f 3f"},
        // Line noise a while after the reply, once.
        {"stray byte after a read",
         {"--stray-byte", "5"},
         READ_AT_0020,
         concat(Bytes(PAGE_SIZE, 0xFF), {STRAY}),
         slice(flash, 0),
         "tx 55"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDevice device(c.options);
        const HostPort host(device.terminal(), B115200);
        EXPECT_EQ(host.exchange(c.request, c.reply.size()), c.reply);
        EXPECT_TRUE(host.stays_quiet());
        EXPECT_EQ(slice(device.stop(), 0), c.first_page_after);
        const Lines log = device.log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.last_log_line);
    }
}

// A muted frame still takes effect; only its reply is missing, and the
// frames around it are answered as ever.
TEST(BootloaderSim, LeavesTheNamedFramesUnanswered) {
    SimulatedDevice device({"--mute-frames", "2,4"});
    const HostPort host(device.terminal(), B115200);
    const Bytes read_at_0000 = command_frame(CMD_READ, 0x0000);
    EXPECT_EQ(host.exchange(READ_AT_0020, PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));
    host.send(zero_write_at_0000());
    EXPECT_TRUE(host.stays_quiet());
    EXPECT_EQ(host.exchange(read_at_0000, PAGE_SIZE), Bytes(PAGE_SIZE, 0x00));
    host.send(RUN_AT_0000);
    EXPECT_TRUE(host.stays_quiet());
    // The fourth frame started the application, which ignores the line.
    host.send(READ_AT_0020);
    EXPECT_TRUE(host.stays_quiet());
    EXPECT_EQ(slice(device.stop(), 0), Bytes(PAGE_SIZE, 0x00));
}

TEST(BootloaderSim, HangsUpAfterTheGivenFrameAndSavesFlash) {
    SimulatedDevice device({"--hangup-after", "2"});
    const HostPort host(device.terminal(), B115200);
    host.send(SYNC);
    EXPECT_EQ(host.exchange(READ_AT_0020, PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));
    EXPECT_EQ(host.exchange(zero_write_at_0000(), 1), Bytes{ACK_OK});
    EXPECT_TRUE(host.sees_hangup());
    ASSERT_TRUE(exits_by_itself(device));
    // The flash file is written only on a normal end.
    EXPECT_EQ(slice(device.stop(), 0), Bytes(PAGE_SIZE, 0x00));
}

TEST(BootloaderSim, LoadsInitialFlashFromFile) {
    Bytes hex_flash(FLASH_SIZE, 0xFF);
    const Bytes hex_data = {0xDE, 0xAD, 0xBE, 0xEF};
    std::ranges::copy(hex_data, hex_flash.begin() + 0x40);
    hex_flash[0x7FE] = 0x12;
    hex_flash[0x7FF] = 0x34;
    const std::string hex_file = hex_record(0x00, 0x0040, hex_data) + hex_record(0x04, 0x0000, {0x00, 0x01}) +
                                 hex_record(0x00, 0x0040, {0x55})  // lands at 0x10040, outside the flash
                                 + hex_record(0x04, 0x0000, {0x00, 0x00}) +
                                 hex_record(0x00, 0x07FE, {0x12, 0x34, 0x56})  // runs past the end
                                 + hex_record(0x03, 0x0000, {0x00, 0x00, 0x00, 0x00}) + hex_record(0x01, 0x0000, {}) +
                                 hex_record(0x00, 0x0000, {0x77});  // after the end of file

    Bytes binary_flash(FLASH_SIZE, 0xFF);
    std::iota(binary_flash.begin(), binary_flash.begin() + 40, 0);
    const std::string binary_file(binary_flash.begin(), binary_flash.begin() + 40);

    struct Case {
        const char* file_name;
        std::string content;
        Bytes flash;
    };
    const Case cases[] = {
        {"image.HEX", hex_file, hex_flash},
        {"image.bin", binary_file, binary_flash},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_name);
        SimulatedDevice device({"--flash-in", dir.write(c.file_name, c.content)});
        const HostPort host(device.terminal(), B115200);
        EXPECT_EQ(host.exchange(READ_AT_0020, PAGE_SIZE), slice(c.flash, 0x20));
        EXPECT_EQ(host.exchange(command_frame(CMD_READ, 0x0040), PAGE_SIZE), slice(c.flash, 0x40));
        EXPECT_EQ(device.stop(), c.flash);
    }
}

// A board with a given bootloader on it: the image's bootloader area over
// whatever --flash-in holds there, the application area --flash-in's, and
// the area still refuses writes.
TEST(BootloaderSim, TakesItsBootloaderAreaFromAnImage) {
    Bytes image(FLASH_SIZE);
    std::iota(image.begin(), image.end(), 0x21);
    Bytes expected(FLASH_SIZE, 0xFF);
    std::ranges::copy(slice(image, BOOTLOADER_START, FLASH_SIZE - BOOTLOADER_START),
                      expected.begin() + BOOTLOADER_START);
    const Bytes application_data = {0xDE, 0xAD};
    std::ranges::copy(application_data, expected.begin() + 0x40);
    const TempDir dir;
    const std::string flash_in =
        dir.write("application.hex", hex_record(0x00, 0x0040, application_data) +
                                         hex_record(0x00, BOOTLOADER_START, {0x00, 0x00}) + hex_record(0x01, 0, {}));
    const std::string bootloader = dir.write("bootloader.bin", std::string(image.begin(), image.end()));
    const Bytes last_page = command_frame(CMD_READ, 0x07E0);

    SimulatedDevice device({"--flash-in", flash_in, "--bootloader", bootloader});
    const HostPort host(device.terminal(), B115200);
    EXPECT_EQ(host.exchange(command_frame(CMD_READ, 0x0000), PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));
    EXPECT_EQ(host.exchange(command_frame(CMD_READ, 0x0040), PAGE_SIZE), slice(expected, 0x40));
    EXPECT_EQ(host.exchange(READ_AT_06C0, PAGE_SIZE), slice(image, BOOTLOADER_START));
    EXPECT_EQ(host.exchange(last_page, PAGE_SIZE), slice(image, 0x07E0));
    EXPECT_EQ(host.exchange(command_frame(CMD_WRITE, BOOTLOADER_START, Bytes(PAGE_SIZE, 0x00)), 1),
              Bytes{ACK_PROTECTED});
    EXPECT_EQ(device.stop(), expected);
}

// As a USB adapter's latency timer holds a short reply back: nothing of the
// reply before the hold has passed after its last byte crossed the line.
TEST(BootloaderSim, HoldsEachReplyBack) {
    constexpr double BAUD = 115200;
    constexpr auto BYTE_TIME = std::chrono::duration<double>(10 / BAUD);
    constexpr auto HOLD = 80ms;
    SimulatedDevice device({"--reply-hold", "80", "--program-ms", "5"});
    const HostPort host(device.terminal(), B115200);
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
        std::chrono::duration<double> crossed;  // the reply's last byte on the line, from the first byte out
    };
    const Case cases[] = {
        {"read", READ_AT_0020, Bytes(PAGE_SIZE, 0xFF), (FRAME_HEADER_SIZE + PAGE_SIZE) * BYTE_TIME},
        {"write", zero_write_at_0000(), Bytes{ACK_OK}, (FRAME_HEADER_SIZE + PAGE_SIZE + 1) * BYTE_TIME + 5ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent_at = Clock::now();
        host.send(c.request);
        EXPECT_EQ(host.receive(1), Bytes{c.reply.front()});
        EXPECT_GE(Clock::now() - sent_at, c.crossed + HOLD);
        EXPECT_EQ(host.receive(c.reply.size() - 1), slice(c.reply, 1, c.reply.size() - 1));
    }
    EXPECT_TRUE(host.stays_quiet());
}

TEST(BootloaderSim, RejectsBadOptionsAndInputFiles) {
    const TempDir dir;
    const std::string bad_checksum = ":0100000055AB\r\n";
    const std::string bad_hex = dir.write("bad.hex", hex_record(0x00, 0x0000, {0x11}) + bad_checksum);
    const std::string big_binary = dir.write("big.bin", std::string(FLASH_SIZE + 1, '\0'));
    const std::vector<std::vector<std::string>> command_lines = {
        {"--bogus"},
        {"--read-limit", "five"},
        {"--program-ms", "-1"},
        {"--corrupt", "0x0800"},
        {"--corrupt", "0x10,"},
        {"--read-limit-pages", "800"},
        {"--read-limit-pages", "20,x"},
        {"--hangup-after", "0"},
        {"--mute-frames", "0"},
        {"--mute-frames", "1,"},
        {"--mute-frames", "1,x"},
        {"--log"},
        {"--flash-in", bad_hex},
        {"--flash-in", big_binary},
        {"--flash-in", dir.file("missing.bin")},
        {"--bootloader", bad_hex},
        {"--bootloader", dir.file("missing.bin")},
        {"--reply-hold", "-1"},
        {"--reply-hold", "soon"},
    };
    for (const auto& command_line : command_lines) {
        SCOPED_TRACE(command_line.front() + " " + command_line.back());
        const auto result = vorla::testing::run_process(concat({BOOTLOADER_SIM_PATH}, command_line), PATIENCE);
        EXPECT_EQ(result.status, EXIT_BAD_INPUT);
        EXPECT_FALSE(result.err.empty());
    }
}

TEST(BootloaderSim, TakesLineAndProgrammingTime) {
    constexpr double BAUD = 19200;
    constexpr auto BYTE_TIME = std::chrono::duration<double>(10 / BAUD);
    SimulatedDevice device({"--program-ms", "25.5"});
    const HostPort host(device.terminal(), B19200);
    host.send(SYNC);

    auto sent_at = Clock::now();
    EXPECT_EQ(host.exchange(READ_AT_0020, PAGE_SIZE).size(), PAGE_SIZE);
    EXPECT_GE(Clock::now() - sent_at, (FRAME_HEADER_SIZE + PAGE_SIZE) * BYTE_TIME);

    sent_at = Clock::now();
    EXPECT_EQ(host.exchange(zero_write_at_0000(), 1), Bytes{ACK_OK});
    EXPECT_GE(Clock::now() - sent_at, (FRAME_HEADER_SIZE + PAGE_SIZE + 1) * BYTE_TIME + 25.5ms);
}

TEST(BootloaderSim, LinkNamesThePtyWhileRunning) {
    const TempDir dir;
    const std::filesystem::path link = dir.file("ttyBOOT");
    std::filesystem::create_symlink("/nonexistent/stale", link);
    {
        SimulatedDevice device({"--link", link.string()});
        ASSERT_EQ(std::filesystem::read_symlink(link), device.terminal());
        const HostPort host(link.string(), B115200);
        EXPECT_EQ(host.exchange(READ_AT_0020, PAGE_SIZE), Bytes(PAGE_SIZE, 0xFF));
        device.stop();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
