#include "device_pacing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "image/flash_image.hpp"
#include "line_floor.hpp"
#include "link/protocol.hpp"
#include "link/serial_link.hpp"

namespace vorla::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REPLY_LIMIT = std::chrono::seconds(2);
constexpr int WAIT_STEP_MS = 1;
constexpr int PACING_PAGE = 0x0040;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads `count` reply bytes.
void await_reply(ByteLink& line, int count) {
    const auto give_up = Clock::now() + REPLY_LIMIT;
    std::array<std::uint8_t, PAGE_SIZE> buffer{};
    for (int received = 0; received < count;) {
        if (Clock::now() > give_up) throw std::runtime_error("the device did not answer the pacing check");
        line.wait_for_input(WAIT_STEP_MS);
        const int waiting = std::min({line.pending(), count - received, PAGE_SIZE});
        if (waiting > 0) received += line.read(buffer.data(), waiting);
    }
}

// Whole exchanges, first byte out to last reply byte in: the host's own
// latencies can only lengthen them, so a time below the wire's is proof of a
// device that is too fast. (The span between the first and the last reply
// byte is no such proof: a late look at the first byte shortens it.) A read
// loads the device's sending, a write its receiving and its programming.
double time_read(BootLink& link) {
    const auto start = Clock::now();
    send_command(link, CMD_READ_PAGE, PACING_PAGE, 0);
    await_reply(link.line, PAGE_SIZE);
    return seconds_since(start);
}

double time_write(BootLink& link) {
    const std::array<std::uint8_t, PAGE_SIZE> data{};
    const auto start = Clock::now();
    send_command(link, CMD_WRITE_PAGE, PACING_PAGE, 0);
    link.line.write(data.data(), PAGE_SIZE);
    await_reply(link.line, 1);
    return seconds_since(start);
}

}  // namespace

std::vector<PacingFigure> measure_device_pacing(const std::string& terminal, int baud_rate, const BoardTimes& board,
                                                int repetitions) {
    SerialLink line;
    BootLink link(line);
    line.open(terminal, baud_rate);
    constexpr double NONE_YET = std::numeric_limits<double>::infinity();
    double fastest_read = NONE_YET, fastest_write = NONE_YET;
    for (int i = 0; i < repetitions; ++i) {
        fastest_read = std::min(fastest_read, time_read(link));
        fastest_write = std::min(fastest_write, time_write(link));
    }
    line.close();

    const double byte = byte_seconds(baud_rate);
    const double hold = board.reply_hold_ms * MS;
    return {
        {"read: frame out, 32 bytes in", fastest_read, (FRAME_SIZE + PAGE_SIZE) * byte + hold},
        {"write: frame+data out, ack in", fastest_write,
         (FRAME_SIZE + PAGE_SIZE + 1) * byte + board.program_ms * MS + hold},
    };
}

}  // namespace vorla::bench
