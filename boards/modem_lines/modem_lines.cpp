// Modem lines for the virtual chip's pseudo-terminal, which has none: loaded
// with LD_PRELOAD into the program that opens the chip's port (the tool, or
// wine running its Windows build, whose serial driver lives in the program's
// own process), it answers TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC on that
// pty from a line state of its own and reports every change of DTR and RTS to
// the chip over a local datagram socket. Like a real serial driver it drives
// DTR and RTS active when the port is opened and inactive when the last
// descriptor on it closes with HUPCL set.
//
//   VCHIP_MODEM_PTY     the chip's pty (its slave path)
//   VCHIP_MODEM_SOCKET  the chip's socket; each datagram is one byte of line
//                       state (see modem_report.hpp)
//
// Every other call passes through untouched.
#include "modem_report.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

using IoctlCall = int (*)(int, unsigned long, ...);
using OpenCall = int (*)(const char*, int, ...);
using OpenAtCall = int (*)(int, const char*, int, ...);
using CloseCall = int (*)(int);

template <typename Call>
Call next_definition(const char* name) {
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string path_of_descriptor(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Wine's server opens devices on behalf of its programs and holds them open
// for them; the lines are the program's to drive, so the server stays out.
bool is_wine_server() {
    char exe[4096];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string path = length > 0 ? std::string(exe, static_cast<std::size_t>(length)) : std::string();
    return path.ends_with("/wineserver") || path.ends_with("/wineserver64");
}

class ModemLines {
public:
    ModemLines() : pty_(environment("VCHIP_MODEM_PTY")), socket_path_(environment("VCHIP_MODEM_SOCKET")) {
        if (is_wine_server()) pty_.clear();
    }

    bool is_chip_pty(int fd) const { return !pty_.empty() && fd >= 0 && path_of_descriptor(fd) == pty_; }

    // A descriptor on the pty seen for the first time: opened here, or (under
    // Wine) handed over by the server, which did the open.
    void opened(int fd) {
        const std::lock_guard lock(mutex_);
        if (!descriptors_.insert(fd).second) return;
        if (descriptors_.size() == 1) assign(vchip::MODEM_DTR | vchip::MODEM_RTS);
    }

    void closing(int fd, bool hang_up) {
        const std::lock_guard lock(mutex_);
        if (descriptors_.erase(fd) == 0 || !descriptors_.empty()) return;
        if (hang_up) assign(0);
    }

    bool knows(int fd) {
        const std::lock_guard lock(mutex_);
        return descriptors_.contains(fd);
    }

    // TIOCM_* bits in and out; the report uses its own.
    int get() {
        const std::lock_guard lock(mutex_);
        return ((lines_ & vchip::MODEM_DTR) != 0 ? TIOCM_DTR : 0) | ((lines_ & vchip::MODEM_RTS) != 0 ? TIOCM_RTS : 0);
    }
    void set(int tiocm) {
        const std::lock_guard lock(mutex_);
        assign(from_tiocm(tiocm));
    }
    void drive(int tiocm, bool active) {
        const std::lock_guard lock(mutex_);
        const std::uint8_t lines = from_tiocm(tiocm);
        assign(active ? static_cast<std::uint8_t>(lines_ | lines) : static_cast<std::uint8_t>(lines_ & ~lines));
    }

private:
    static std::uint8_t from_tiocm(int tiocm) {
        return static_cast<std::uint8_t>(((tiocm & TIOCM_DTR) != 0 ? vchip::MODEM_DTR : 0) |
                                         ((tiocm & TIOCM_RTS) != 0 ? vchip::MODEM_RTS : 0));
    }

    void assign(std::uint8_t lines) {
        if (lines == lines_) return;
        lines_ = lines;
        report();
    }

    void report() const {
        if (socket_path_.empty()) return;
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        // A chip that has gone does not mind.
        [[maybe_unused]] const ssize_t sent =
            ::sendto(fd, &lines_, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        next_definition<CloseCall>("close")(fd);
    }

    std::string pty_;
    std::string socket_path_;
    std::mutex mutex_;
    std::set<int> descriptors_;
    std::uint8_t lines_ = 0;
};

ModemLines& modem_lines() {
    static ModemLines lines;
    return lines;
}

// The mode argument is there only when the flags create a file; reading it
// otherwise would take whatever lies where it would be.
mode_t mode_argument(int flags, va_list arguments) {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? va_arg(arguments, mode_t) : 0;
}

int after_open(int fd) {
    const int saved = errno;
    if (fd >= 0 && modem_lines().is_chip_pty(fd)) modem_lines().opened(fd);
    errno = saved;
    return fd;
}

// The modem-line requests on the chip's pty are answered here; everything
// else is NOT_OURS and goes to the real ioctl.
constexpr int NOT_OURS = -2;

int modem_request(int fd, unsigned long request, void* argument) {
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC) return NOT_OURS;
    ModemLines& lines = modem_lines();
    if (!lines.knows(fd)) {
        if (!lines.is_chip_pty(fd)) return NOT_OURS;
        lines.opened(fd);
    }
    int* bits = static_cast<int*>(argument);
    if (bits == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (request == TIOCMGET) {
        *bits = lines.get();
    } else if (request == TIOCMSET) {
        lines.set(*bits);
    } else {
        lines.drive(*bits, request == TIOCMBIS);
    }
    return 0;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const int answered = modem_request(fd, request, argument);
    if (answered != NOT_OURS) return answered;
    static const auto real = next_definition<IoctlCall>("ioctl");
    return real(fd, request, argument);
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    static const auto real = next_definition<OpenCall>("open");
    return after_open(real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    static const auto real = next_definition<OpenCall>("open64");
    return after_open(real(path, flags, mode));
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    static const auto real = next_definition<OpenAtCall>("openat");
    return after_open(real(directory, path, flags, mode));
}

int close(int fd) {
    static const auto real = next_definition<CloseCall>("close");
    ModemLines& lines = modem_lines();
    if (lines.knows(fd)) {
        termios settings{};
        const bool hang_up = ::tcgetattr(fd, &settings) == 0 && (settings.c_cflag & HUPCL) != 0;
        lines.closing(fd, hang_up);
    }
    return real(fd);
}

}  // extern "C"
