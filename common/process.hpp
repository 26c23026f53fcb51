#pragma once
// What the entry point does first, before anything is opened. One
// implementation per platform: process_posix.cpp, process_win32.cpp.
//
// - A standard descriptor that is closed (a daemon, `>&-`, some IDE
//   launchers) gets /dev/null (POSIX), so that the port is never opened on
//   it and console text cannot go down the serial line.
// - The console going away (a closed pipe) never stops a flash: output that
//   cannot be written is dropped and the run completes. A file-size limit
//   fails a write as a full disk does (POSIX: SIGXFSZ ignored), and a
//   background job's lines on a terminal set to stop writers do not stop
//   it (SIGTTOU ignored).
// - Interrupts are caught (common/interrupt.hpp): SIGINT, SIGTERM, SIGHUP
//   and SIGQUIT (Ctrl+\) on POSIX, each unless it was already ignored
//   (nohup); Ctrl+C, Ctrl+Break and closing the console on Windows.

#include <cstdio>

namespace vorla {

void prepare_process();

// From now on `stream` takes bytes as they are: no "\n" becomes "\r\n"
// (Windows' text mode); nothing to do on POSIX.
void write_untranslated(std::FILE* stream);

// Whether `stream` is a terminal (a console on Windows): where progress
// that rewrites its line is shown instead of the lines scripts read.
bool is_terminal(std::FILE* stream);

// The width of the terminal `stream` shows on, as it is now (it follows a
// resize); 0 when the system does not tell.
int terminal_columns(std::FILE* stream);

// Whether the tool has a console of its own that no shell shares: on
// Windows, a double click in Explorer starts it so, with no place to type
// options into. Never so on POSIX, where a terminal belongs to its shell.
bool alone_on_its_console();

}  // namespace vorla
