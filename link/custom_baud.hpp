#pragma once
// Rates without a termios B-code. Kept apart because the Linux interface for
// them cannot share a translation unit with <termios.h>.

#include <optional>

namespace vorla {

// Sets an arbitrary rate on an open line; false where the system has no way.
bool set_custom_baud_rate(int fd, int baud_rate);

// The output rate the line really has, in bits per second; nothing where the
// system cannot tell it as a number.
std::optional<int> line_rate(int fd);

}  // namespace vorla
