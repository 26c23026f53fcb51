#pragma once
// What the two serial backends (serial_posix.cpp, serial_win32.cpp) share:
// their error messages and the write budget. For the
// backends only; nothing above link/ includes it.
#include <string>

#include "link/port_list.hpp"

namespace vorla {

// Answered by each backend: whether its systems take a port text as a device
// path (POSIX: any text with a '/') rather than as a COM number.
bool port_text_names_a_path(const std::string& port_text);

// The name a user knows the port by, for messages: the path itself when the
// port text names one, its COM name otherwise ("COM3" for "3" and for
// "COM3").
std::string port_display_name(const std::string& port_text);

// "Can't Open COM Port (%s:).\n", then why and this machine's ports.
[[noreturn]] void throw_open_failed(const std::string& port_text, OpenFailure reason);
// "Fatal: COM port lost (%s:).\n".
[[noreturn]] void throw_port_lost(const std::string& port_text);
// "Can't set COM Port (%s:) to %d Bd.\n".
[[noreturn]] void throw_rate_refused(const std::string& port_text, int baud_rate);

// The time budget of a write: twice the bytes' time on the line, rounded up
// to whole milliseconds per byte, plus a generous constant for the driver.
constexpr int WRITE_SLACK_MS = 1000;
int write_budget_per_byte_ms(int baud_rate);
int write_budget_ms(int baud_rate, int bytes);

}  // namespace vorla
