#include "bootloader_sim_wire.hpp"

#include "bootloader_sim_line_speed.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace bootsim {
namespace {

using namespace std::chrono_literals;

constexpr long long BITS_PER_BYTE = 10; // start bit, 8 data bits, stop bit
constexpr Nanos ONE_SECOND = 1s;

// How long the host gets to read the last reply before a hang-up, and how
// often the simulator looks whether it has.
constexpr Nanos DRAIN_LIMIT = 1s;
constexpr Nanos DRAIN_POLL_INTERVAL = 2ms;
// Bytes written to the master reach the slave's queue a moment later, so one
// empty look is not proof that the host has read everything.
constexpr int DRAIN_EMPTY_LOOKS = 3;

UniqueFd open_master()
{
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.is_open()) {
        throw_errno("cannot open a pseudo-terminal");
    }
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throw_errno("cannot unlock the pseudo-terminal");
    }
    // A UART never waits for its receiver: a byte the host does not take is lost.
    if (::fcntl(master.get(), F_SETFL, O_NONBLOCK) != 0) {
        throw_errno("cannot make the pseudo-terminal non-blocking");
    }
    return master;
}

std::string slave_name(int master)
{
    const char* name = ::ptsname(master);
    if (name == nullptr) {
        throw_errno("cannot name the pseudo-terminal");
    }
    return name;
}

// What a terminal starts with: canonical input with echo and signals, XON/XOFF
// output control, CR to NL on input and NL to CR NL on output, 8 bits.
void set_fresh_terminal(termios& settings)
{
    settings.c_iflag = ICRNL | IXON | IMAXBEL;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS8 | CREAD | HUPCL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    ::cfsetspeed(&settings, B9600);
}

// Everything that changes the bytes on the way in or out set the wrong way.
void set_misset_terminal(termios& settings)
{
    set_fresh_terminal(settings);
    settings.c_iflag |= IXOFF | IXANY | ISTRIP | INLCR | IGNCR | INPCK | PARMRK;
    settings.c_oflag |= OCRNL;
    settings.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CREAD | HUPCL | CRTSCTS;
    ::cfsetspeed(&settings, B2400);
}

UniqueFd open_slave(const std::string& path, LineState state)
{
    UniqueFd slave(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.is_open()) {
        throw_errno("cannot open " + path);
    }
    termios settings{};
    if (::tcgetattr(slave.get(), &settings) != 0) {
        throw_errno("cannot read the settings of " + path);
    }
    if (state == LineState::fresh) {
        set_fresh_terminal(settings);
    } else {
        set_misset_terminal(settings);
    }
    if (::tcsetattr(slave.get(), TCSANOW, &settings) != 0) {
        throw_errno("cannot set the line of " + path);
    }
    return slave;
}

} // namespace

Nanos monotonic_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + Nanos(now.tv_nsec);
}

void sleep_until(Nanos deadline)
{
    const timespec until{
        .tv_sec = static_cast<time_t>(deadline / ONE_SECOND),
        .tv_nsec = static_cast<long>((deadline % ONE_SECOND).count()),
    };
    // The stop signals are blocked, so nothing interrupts the sleep.
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

Pty::Pty(UniqueFd master, UniqueFd slave, std::string slave_path)
    : master_(std::move(master)), slave_(std::move(slave)), slave_path_(std::move(slave_path))
{
}

Pty Pty::open(LineState state)
{
    UniqueFd master = open_master();
    std::string path = slave_name(master.get());
    UniqueFd slave = open_slave(path, state);
    return Pty(std::move(master), std::move(slave), std::move(path));
}

std::size_t Pty::unread_by_host() const
{
    int waiting = 0;
    if (::ioctl(slave_.get(), TIOCINQ, &waiting) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(waiting);
}

void Pty::unplug()
{
    master_.reset();
    slave_.reset();
}

void Pty::stop_host_output()
{
    if (::tcflow(slave_.get(), TCOOFF) != 0) {
        throw_errno("cannot stop the host's output");
    }
}

void Wire::await_arrival(Nanos read_at)
{
    last_arrival_ = std::max(read_at, last_arrival_) + byte_time();
    if (real_time_) {
        sleep_until(last_arrival_);
    }
}

void Wire::transmit(std::span<const std::uint8_t> reply, Nanos busy_before)
{
    const Nanos per_byte = byte_time();
    const Nanos start = last_arrival_ + busy_before;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (real_time_) {
            sleep_until(start + static_cast<long long>(i + 1) * per_byte);
        }
        // A byte the pty cannot take is lost on the line, as it would be.
        [[maybe_unused]] const ssize_t written = ::write(pty_.master(), &reply[i], 1);
    }
}

void Wire::unplug_after_host_drained()
{
    const Nanos give_up_at = monotonic_now() + DRAIN_LIMIT;
    int empty_looks = 0;
    while (empty_looks < DRAIN_EMPTY_LOOKS && monotonic_now() < give_up_at) {
        sleep_until(monotonic_now() + DRAIN_POLL_INTERVAL);
        empty_looks = pty_.unread_by_host() == 0 ? empty_looks + 1 : 0;
    }
    pty_.unplug();
}

Nanos Wire::byte_time() const
{
    if (!real_time_) {
        return Nanos{0};
    }
    const unsigned rate = line_bit_rate(pty_.slave());
    // A rate of 0 is a request to hang up, not a speed; there is nothing to pace.
    if (rate == 0) {
        return Nanos{0};
    }
    return Nanos{BITS_PER_BYTE * ONE_SECOND.count() / rate};
}

} // namespace bootsim
