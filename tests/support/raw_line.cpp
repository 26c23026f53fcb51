#include "support/raw_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <stdexcept>

namespace vorla::testing {

namespace {

speed_t speed_code(int baud_rate) {
    switch (baud_rate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 460800:
            return B460800;
        default:
            throw std::invalid_argument("no speed code for " + std::to_string(baud_rate));
    }
}

}  // namespace

RawLine::RawLine(const std::string& path, int baud_rate) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    termios settings{};
    ::tcgetattr(fd_, &settings);
    ::cfmakeraw(&settings);
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB | CSTOPB | CRTSCTS)) | CS8 | CREAD | CLOCAL;
    ::cfsetspeed(&settings, speed_code(baud_rate));
    ::tcsetattr(fd_, TCSANOW, &settings);
    ::tcflush(fd_, TCIOFLUSH);
}

RawLine::~RawLine() { ::close(fd_); }

void RawLine::set_rate(int baud_rate) const {
    termios settings{};
    ::tcgetattr(fd_, &settings);
    ::cfsetspeed(&settings, speed_code(baud_rate));
    ::tcsetattr(fd_, TCSADRAIN, &settings);
}

void RawLine::send(const Bytes& bytes) const {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write to the line");
}

Bytes RawLine::receive(std::size_t count, std::chrono::milliseconds limit) const {
    Bytes received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buffer[256];
        const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, count - received.size()));
        if (got <= 0) break;
        received.insert(received.end(), buffer, buffer + got);
    }
    return received;
}

void RawLine::drain_until_quiet(std::chrono::milliseconds quiet) const {
    while (!receive(1, quiet).empty()) {
    }
}

Bytes frame(std::uint8_t code, int address, const Bytes& data) {
    const auto low = static_cast<std::uint8_t>(address & 0xFF), high = static_cast<std::uint8_t>(address >> 8);
    const unsigned sum = std::accumulate(data.begin(), data.end(), 0U) + code + low + high;
    Bytes bytes{0x62, 0x78, code, low, high, static_cast<std::uint8_t>(-sum & 0xFF)};
    std::copy(data.begin(), data.end(), std::back_inserter(bytes));
    return bytes;
}

}  // namespace vorla::testing
