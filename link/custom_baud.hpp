#pragma once
// Rates without a termios B-code. Kept apart because the Linux interface for
// them cannot share a translation unit with <termios.h>.

#include <optional>

namespace vorla {

// Sets a rate without a Bxxx code on an open line whose other settings are
// made: termios2 on Linux, the IOSSIOSPEED call on macOS, the number itself
// as the speed on the BSDs. False where the system has no way, or when the
// driver refuses the rate or keeps another.
bool set_custom_baud_rate(int fd, int baud_rate);

// The output rate the line really has, in bits per second; nothing where the
// system cannot tell it as a number.
std::optional<int> line_rate(int fd);

}  // namespace vorla
