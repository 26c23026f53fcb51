#include "link/custom_baud.hpp"

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#else
#include <sys/ioctl.h>
#include <termios.h>
#endif
#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif

namespace vorla {

#if defined(__linux__)

std::optional<int> line_rate(int fd) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return std::nullopt;
    return static_cast<int>(settings.c_ospeed);
}

bool set_custom_baud_rate(int fd, int baud_rate) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    settings.c_cflag |= BOTHER;
    settings.c_ispeed = static_cast<speed_t>(baud_rate);
    settings.c_ospeed = static_cast<speed_t>(baud_rate);
    return ioctl(fd, TCSETS2, &settings) == 0 && line_rate(fd) == baud_rate;
}

#else

// Where the speed codes are the rates themselves (the BSDs, macOS) the
// setting reads back as a number; elsewhere it cannot be told.
constexpr bool SPEED_CODES_ARE_RATES = B9600 == 9600;

std::optional<int> line_rate(int fd) {
    if constexpr (!SPEED_CODES_ARE_RATES) return std::nullopt;
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return std::nullopt;
    return static_cast<int>(cfgetospeed(&settings));
}

#if defined(__APPLE__)
// The driver's own call, after tcsetattr (which would put a Bxxx rate back).
// What the line settings report afterwards differs between versions of
// macOS, so the driver's answer to the call is the check.
bool set_custom_baud_rate(int fd, int baud_rate) {
    speed_t speed = static_cast<speed_t>(baud_rate);
    return ioctl(fd, IOSSIOSPEED, &speed) == 0;
}
#else
// The BSDs take the rate itself as the speed; the driver may round it, which
// the read-back shows.
bool set_custom_baud_rate(int fd, int baud_rate) {
    if constexpr (!SPEED_CODES_ARE_RATES) return false;
    termios settings{};
    if (tcgetattr(fd, &settings) != 0 || cfsetspeed(&settings, static_cast<speed_t>(baud_rate)) != 0) return false;
    return tcsetattr(fd, TCSANOW, &settings) == 0 && line_rate(fd) == baud_rate;
}
#endif

#endif

}  // namespace vorla
