#include "pty_terminal.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace bootsim {
namespace {

UniqueFd open_master() {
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

std::string slave_name(int master) {
    const char* name = ::ptsname(master);
    if (name == nullptr) {
        throw_errno("cannot name the pseudo-terminal");
    }
    return name;
}

// What a terminal starts with: canonical input with echo and signals, XON/XOFF
// output control, CR to NL on input and NL to CR NL on output, 8 bits.
void set_fresh_terminal(termios& settings) {
    settings.c_iflag = ICRNL | IXON | IMAXBEL;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = CS8 | CREAD | HUPCL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    ::cfsetspeed(&settings, B9600);
}

// Everything that changes the bytes on the way in or out set the wrong way.
void set_misset_terminal(termios& settings) {
    set_fresh_terminal(settings);
    settings.c_iflag |= IXOFF | IXANY | ISTRIP | INLCR | IGNCR | INPCK | PARMRK;
    settings.c_oflag |= OCRNL;
    settings.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CREAD | HUPCL | CRTSCTS;
    ::cfsetspeed(&settings, B2400);
}

UniqueFd open_slave(const std::string& path, LineState state) {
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

}  // namespace

Pty::Pty(UniqueFd master, UniqueFd slave, std::string slave_path)
    : master_(std::move(master)), slave_(std::move(slave)), slave_path_(std::move(slave_path)) {}

Pty Pty::open(LineState state) {
    UniqueFd master = open_master();
    std::string path = slave_name(master.get());
    UniqueFd slave = open_slave(path, state);
    return Pty(std::move(master), std::move(slave), std::move(path));
}

std::size_t Pty::unread_by_host() const {
    int waiting = 0;
    if (::ioctl(slave_.get(), TIOCINQ, &waiting) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(waiting);
}

void Pty::unplug() {
    master_.reset();
    slave_.reset();
}

void Pty::stop_host_output() {
    if (::tcflow(slave_.get(), TCOOFF) != 0) {
        throw_errno("cannot stop the host's output");
    }
}

}  // namespace bootsim
