#pragma once

namespace bootsim {

// The bit rate the terminal at tty_fd is currently set to, standard or
// custom; throws std::system_error if the terminal cannot be queried.
unsigned line_bit_rate(int tty_fd);

} // namespace bootsim
