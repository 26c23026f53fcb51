// Kept apart because <asm/termbits.h>, which has the only interface that
// reports custom rates as numbers, clashes with <termios.h>.
#include "line_settings.hpp"

#include "board_basics.hpp"

#include <cmath>

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace bootsim {
namespace {

struct termios2 settings_of(int tty_fd) {
    struct termios2 settings {};
    if (::ioctl(tty_fd, TCGETS2, &settings) != 0) {
        throw_errno("cannot read the line settings");
    }
    return settings;
}

int data_bits_of(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

}  // namespace

std::string CharacterFormat::text() const {
    const char parity_letter = !parity ? 'N' : odd_parity ? 'O' : 'E';
    return std::to_string(std::lround(bit_rate)) + " Bd " + std::to_string(data_bits) + parity_letter +
           std::to_string(stop_bits);
}

unsigned line_bit_rate(int tty_fd) { return settings_of(tty_fd).c_ospeed; }

CharacterFormat line_character_format(int tty_fd) {
    const struct termios2 settings = settings_of(tty_fd);
    return {
        .bit_rate = static_cast<double>(settings.c_ospeed),
        .data_bits = data_bits_of(settings.c_cflag),
        .parity = (settings.c_cflag & PARENB) != 0,
        .odd_parity = (settings.c_cflag & PARODD) != 0,
        .stop_bits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1,
    };
}

}  // namespace bootsim
