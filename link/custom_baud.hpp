#pragma once
// Rates without a termios B-code. Kept apart because the Linux interface for
// them cannot share a translation unit with <termios.h>.

namespace vorla {

// Sets an arbitrary rate on an open line; false where the system has no way.
bool set_custom_baud_rate(int fd, int baud_rate);

}  // namespace vorla
