// termios backend: Linux, macOS and other POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <ctime>
#include <utility>

#include "common/interrupt.hpp"
#include "link/custom_baud.hpp"
#include "link/port_list.hpp"
#include "link/port_list_posix.hpp"
#include "link/serial_backend.hpp"
#include "link/serial_port.hpp"

namespace vorla {

namespace {

struct BaudCode {
    int rate;
    speed_t code;
};

constexpr BaudCode STANDARD_RATES[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::optional<speed_t> standard_rate_code(int baud_rate) {
    for (const BaudCode& entry : STANDARD_RATES) {
        if (entry.rate == baud_rate) return entry.code;
    }
    return std::nullopt;
}

// What the line settings carry while a rate without a Bxxx code is made:
// one that every system takes, which the system's own call then replaces
// (macOS refuses settings that hold a rate set by that call).
constexpr speed_t STAND_IN_RATE_CODE = B38400;

// False when the line refuses the rate, or keeps another one than asked.
bool configure_line(int fd, int baud_rate) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return false;
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    const std::optional<speed_t> code = standard_rate_code(baud_rate);
    cfsetispeed(&settings, code.value_or(STAND_IN_RATE_CODE));
    cfsetospeed(&settings, code.value_or(STAND_IN_RATE_CODE));
    // tcsetattr succeeds when any of the settings took, so the rate is read back.
    if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
    if (!code) return set_custom_baud_rate(fd, baud_rate);
    const std::optional<int> taken = line_rate(fd);
    return !taken || *taken == baud_rate;
}

// Many USB serial adapters hold a short reply back until a latency timer
// runs out (16 ms by default on a common family), which every frame's reply
// then waits for. Where the driver offers a low-latency mode it hands each
// reply on as it comes; a driver that does not (a pseudo-terminal, many
// plain UARTs) refuses, and the line works as it did. Other systems set the
// timer in the adapter's driver settings (see README).
void ask_for_low_latency(int fd) {
#if defined(__linux__)
    serial_struct settings{};
    if (ioctl(fd, TIOCGSERIAL, &settings) != 0 || (settings.flags & ASYNC_LOW_LATENCY) != 0) return;
    settings.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &settings);
#else
    (void)fd;
#endif
}

constexpr int MODEM_LINES = TIOCM_DTR | TIOCM_RTS;

bool drive_modem_lines(int fd, bool active) {
    int lines = MODEM_LINES;
    return ioctl(fd, active ? TIOCMBIS : TIOCMBIC, &lines) == 0;
}

// A pty has no modem lines, so these fail there; the device does not mind.
void raise_modem_lines(int fd) {
    ioctl(fd, TIOCCBRK);
    drive_modem_lines(fd, true);
}

// The last frame may still be leaving the line; other settings (another
// rate) would garble its tail. Bounded, as a stalled line never drains.
constexpr int DRAIN_LIMIT_MS = 250;

void let_output_drain(int fd) {
    int queued = 0;
    for (int waited = 0; waited < DRAIN_LIMIT_MS && ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0; ++waited)
        pause_milliseconds(1);
}

// The line settings the port had before the tool set its own, put back when
// the port closes on any path (normal end, fatal error, interrupt), so that a
// terminal opened by mistake (-c/dev/tty) is not left raw. Exclusive use ends
// with them.
class SavedLineSettings {
public:
    explicit SavedLineSettings(int fd) : fd_(fd), saved_(tcgetattr(fd, &settings_) == 0) {}
    SavedLineSettings(SavedLineSettings&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), settings_(other.settings_), saved_(other.saved_) {}
    SavedLineSettings& operator=(SavedLineSettings&&) = delete;
    ~SavedLineSettings() {
        if (fd_ < 0) return;
        let_output_drain(fd_);
        if (saved_) tcsetattr(fd_, TCSANOW, &settings_);
        ioctl(fd_, TIOCNXCL);
    }

private:
    int fd_;
    termios settings_{};
    bool saved_;
};

// macOS's poll() does not take devices: it answers POLLNVAL for a terminal.
// There the waits use select(), which every POSIX system has; the build
// option VORLA_WAIT_WITH_SELECT takes that path elsewhere too, to test it.
#if defined(__APPLE__) || defined(VORLA_WAIT_WITH_SELECT)
constexpr bool WAIT_WITH_SELECT = true;
#else
constexpr bool WAIT_WITH_SELECT = false;
#endif

enum class Direction { in, out };
// broken: the line hung up or reports an error.
enum class WaitResult { ready, timed_out, interrupted, broken };

WaitResult wait_with_poll(int fd, Direction direction, int milliseconds) {
    pollfd watch{fd, static_cast<short>(direction == Direction::in ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&watch, 1, milliseconds);
    if (ready < 0) return errno == EINTR ? WaitResult::interrupted : WaitResult::broken;
    if (ready == 0) return WaitResult::timed_out;
    return (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? WaitResult::broken : WaitResult::ready;
}

int bytes_waiting(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

WaitResult wait_with_select(int fd, Direction direction, int milliseconds) {
    if (fd >= FD_SETSIZE) return WaitResult::broken;  // beyond what an fd_set holds
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(fd, &watched);
    timeval limit{milliseconds / 1000, static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    const int ready = ::select(fd + 1, direction == Direction::in ? &watched : nullptr,
                               direction == Direction::out ? &watched : nullptr, nullptr, &limit);
    if (ready < 0) return errno == EINTR ? WaitResult::interrupted : WaitResult::broken;
    if (ready == 0) return WaitResult::timed_out;
    // select() has no hang-up of its own: a line that reads as ready with
    // nothing to read has hung up or failed. A write to such a line fails.
    if (direction == Direction::in && bytes_waiting(fd) == 0) return WaitResult::broken;
    return WaitResult::ready;
}

WaitResult wait_for(int fd, Direction direction, int milliseconds) {
    return WAIT_WITH_SELECT ? wait_with_select(fd, direction, milliseconds)
                            : wait_with_poll(fd, direction, milliseconds);
}

// A signal that ends the sleep early does not shorten it.
void sleep_at_least(std::chrono::microseconds wait) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
    timespec left{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count()) * 1000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool is_hard_error(int error) { return error != EAGAIN && error != EWOULDBLOCK && error != EINTR; }

// Linux lets a sleep or a poll time-out end as much as the thread's timer
// slack (50 us by default) late, on top of the wake-up latency. With three
// fixed pauses per written and verified page, the default slack adds some
// 8 ms to a full write and verify. Held while the port is open, as the
// Windows backend holds its finer timer resolution.
class FineTimerSlack {
public:
    FineTimerSlack() = default;
    FineTimerSlack(const FineTimerSlack&) = delete;
    FineTimerSlack& operator=(const FineTimerSlack&) = delete;
#if defined(__linux__)
    ~FineTimerSlack() {
        if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_));
    }

private:
    static constexpr unsigned long FINE_SLACK_NS = 1000;
    const int previous_ = set_slack(FINE_SLACK_NS);

    static int set_slack(unsigned long nanoseconds) {
        const int previous = ::prctl(PR_GET_TIMERSLACK);
        ::prctl(PR_SET_TIMERSLACK, nanoseconds);
        return previous;
    }
#endif
};

// How long a write that may end at an interrupt waits at a time: an
// interrupt that came just before the wait began ends it no later.
constexpr int INTERRUPT_CHECK_MS = 10;

// Waits until the line takes more output; false when it has not within the
// time left, which only a stalled line (output held off) makes happen.
bool await_room_to_write(int fd, std::chrono::steady_clock::time_point deadline, WriteEnd end) {
    for (;;) {
        if (end == WriteEnd::at_an_interrupt) throw_if_interrupted();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int wait_ms = end == WriteEnd::at_an_interrupt
                                ? std::min<int>(INTERRUPT_CHECK_MS, static_cast<int>(left.count()))
                                : static_cast<int>(left.count());
        const WaitResult result = wait_for(fd, Direction::out, wait_ms);
        if (result == WaitResult::ready || result == WaitResult::broken) return result == WaitResult::ready;
    }
}

}  // namespace

struct SerialPort::Native {
    FileDescriptor fd;
    SavedLineSettings line_settings;  // put back before fd closes
    std::string port_text;
    int baud_rate;
    FineTimerSlack timer_slack;
};

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() = default;

// A port text with a '/' anywhere is a path, relative ones (./ttyX) too.
bool port_text_names_a_path(const std::string& port_text) { return port_text.find('/') != std::string::npos; }

const char* example_port_text() {
#if defined(__APPLE__)
    return "/dev/cu.usbserial-0001";
#elif defined(__FreeBSD__)
    return "/dev/cuaU0";
#else
    return "/dev/ttyUSB0";
#endif
}

void serial_open(SerialPort& port, const std::string& port_text, int baud_rate) {
    const PortDevice device = device_for_port_text(THIS_SYSTEM_NAMING, "/", port_text);
    if (device.path.empty()) throw_open_failed(port_text, device.failure);
    const std::string& path = device.path;
    // Non-blocking open so a port without carrier cannot hang the open itself.
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw_open_failed(port_text, open_failure_reason(errno));
    if (!isatty(fd.get())) throw_open_failed(port_text, OpenFailure::not_serial);
    // Nobody else may use the port while we flash through it. Only a lock
    // another program holds refuses it: where devices take no locks (FreeBSD's
    // devfs answers EOPNOTSUPP), exclusive use rests on TIOCEXCL alone.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw_open_failed(port_text, OpenFailure::held);
    ioctl(fd.get(), TIOCEXCL);
    SavedLineSettings line_settings(fd.get());
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    tcflush(fd.get(), TCIOFLUSH);
    refuse_impossible_rate(port_text, baud_rate);
    if (!configure_line(fd.get(), baud_rate)) throw_rate_refused(port_text, baud_rate);
    ask_for_low_latency(fd.get());
    tcflush(fd.get(), TCIOFLUSH);
    raise_modem_lines(fd.get());
    // Built in place: the timer slack must not pass through a temporary that
    // would put the old slack back as it goes.
    port.native.reset(new SerialPort::Native{std::move(fd), std::move(line_settings), port_text, baud_rate, {}});
}

void serial_write(SerialPort& port, const std::uint8_t* bytes, int n, WriteEnd end) {
    const SerialPort::Native& native = *port.native;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(write_budget_ms(native.baud_rate, n));
    int sent = 0;
    while (sent < n) {
        if (!await_room_to_write(native.fd.get(), deadline, end)) throw_port_lost(native.port_text);
        const ssize_t result = ::write(native.fd.get(), bytes + sent, static_cast<std::size_t>(n - sent));
        if (result < 0) {
            if (is_hard_error(errno)) throw_port_lost(native.port_text);
            continue;
        }
        sent += static_cast<int>(result);
    }
}

int serial_read(SerialPort& port, std::uint8_t* destination, int n) {
    const ssize_t got = ::read(port.native->fd.get(), destination, static_cast<std::size_t>(n));
    if (got < 0 && is_hard_error(errno)) throw_port_lost(port.native->port_text);
    return got == n ? n : 0;
}

int serial_pending(SerialPort& port) { return bytes_waiting(port.native->fd.get()); }

void serial_discard_input(SerialPort& port) { tcflush(port.native->fd.get(), TCIFLUSH); }

void serial_wait_for_input(SerialPort& port, std::chrono::microseconds limit) {
    const int fd = port.native->fd.get();
    const auto whole = std::chrono::floor<std::chrono::milliseconds>(limit);
    WaitResult result = wait_for(fd, Direction::in, static_cast<int>(whole.count()));
    // poll() waits whole milliseconds: the rest of a finer wait is slept, and
    // the line looked at once more.
    if (result == WaitResult::timed_out && whole < limit) {
        sleep_at_least(limit - whole);
        result = wait_for(fd, Direction::in, 0);
    }
    // With no byte waiting, a hang-up or error means the device is gone, not
    // silent; waiting out the budget of every remaining page would only hide it.
    if (result == WaitResult::broken && serial_pending(port) == 0) throw_port_lost(port.native->port_text);
}

void serial_close(SerialPort& port) { port.native.reset(); }

bool serial_set_modem_lines(SerialPort& port, bool active) { return drive_modem_lines(port.native->fd.get(), active); }

void serial_set_rate(SerialPort& port, int baud_rate) {
    SerialPort::Native& native = *port.native;
    let_output_drain(native.fd.get());
    refuse_impossible_rate(native.port_text, baud_rate);
    if (!configure_line(native.fd.get(), baud_rate)) throw_rate_refused(native.port_text, baud_rate);
    native.baud_rate = baud_rate;
}

void pause_milliseconds(int milliseconds) { sleep_at_least(std::chrono::milliseconds(milliseconds)); }

void pause_at_most(std::chrono::microseconds wait) { sleep_at_least(wait); }

}  // namespace vorla
