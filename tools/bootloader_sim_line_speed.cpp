// Kept apart because <asm/termbits.h>, which has the only interface that
// reports custom rates as numbers, clashes with <termios.h>.
#include "bootloader_sim_line_speed.hpp"

#include "bootloader_sim_common.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace bootsim {

unsigned line_bit_rate(int tty_fd)
{
    struct termios2 settings {};
    if (::ioctl(tty_fd, TCGETS2, &settings) != 0) {
        throw_errno("cannot read the line settings");
    }
    return settings.c_ospeed;
}

} // namespace bootsim
