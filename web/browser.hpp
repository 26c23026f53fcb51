#pragma once
// Opening the page for the user: the system's default browser, started
// without waiting for it. One implementation per platform: browser_posix.cpp,
// browser_win32.cpp.
#include <cstdio>
#include <string>

namespace vorla::web {

// Whether `stream` is a terminal (a console on Windows): a person is there.
bool is_terminal(std::FILE* stream);

// Hands `address` to the default browser (xdg-open, open, ShellExecute);
// a failure leaves the printed address to the user.
void open_in_browser(const std::string& address);

}  // namespace vorla::web
