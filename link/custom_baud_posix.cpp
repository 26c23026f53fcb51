#include "link/custom_baud.hpp"

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#else
#include <termios.h>
#endif

namespace vorla {

#if defined(__linux__)

bool set_custom_baud_rate(int fd, int baud_rate) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    settings.c_cflag |= BOTHER;
    settings.c_ispeed = static_cast<speed_t>(baud_rate);
    settings.c_ospeed = static_cast<speed_t>(baud_rate);
    return ioctl(fd, TCSETS2, &settings) == 0;
}

std::optional<int> line_rate(int fd) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return std::nullopt;
    return static_cast<int>(settings.c_ospeed);
}

#else

bool set_custom_baud_rate(int, int) { return false; }

// Where the speed codes are the rates themselves (the BSDs, macOS) the
// setting reads back as a number; elsewhere it cannot be told.
std::optional<int> line_rate(int fd) {
    if constexpr (B9600 != 9600) return std::nullopt;
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return std::nullopt;
    return static_cast<int>(cfgetospeed(&settings));
}

#endif

}  // namespace vorla
