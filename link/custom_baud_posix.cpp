#include "link/custom_baud.hpp"

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace vorla {

bool set_custom_baud_rate(int fd, int baud_rate) {
#if defined(__linux__)
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    settings.c_cflag |= BOTHER;
    settings.c_ispeed = static_cast<speed_t>(baud_rate);
    settings.c_ospeed = static_cast<speed_t>(baud_rate);
    return ioctl(fd, TCSETS2, &settings) == 0;
#else
    (void)fd;
    (void)baud_rate;
    return false;
#endif
}

}  // namespace vorla
