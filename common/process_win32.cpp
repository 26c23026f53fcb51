#include "common/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/fatal.hpp"
#include "common/interrupt.hpp"

namespace vorla {

namespace {

// Longer than Windows waits for a handler of a closing console: the process
// ends when the main thread has cleaned up, or when Windows gives up on it.
constexpr DWORD CLEAN_UP_GRACE_MS = 10000;

bool ends_the_process_on_return(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread of its own. Windows ends the process as soon as the
// handler returns from a close, logoff or shutdown event, so for those it
// holds on while the main thread reaches its next safe point and cleans up.
BOOL WINAPI on_console_event(DWORD event) {
    note_interrupt(FATAL_EXIT_STATUS);
    if (ends_the_process_on_return(event)) Sleep(CLEAN_UP_GRACE_MS);
    return TRUE;
}

}  // namespace

// Standard handles cannot end up as the port here, and a write to a closed
// pipe only fails; interrupts are all there is to prepare.
void prepare_process() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void write_untranslated(std::FILE* stream) {
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

int terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!GetConsoleScreenBufferInfo(console, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool alone_on_its_console() {
    // A shell (cmd.exe, PowerShell) shares its console with what it starts.
    DWORD attached[2];
    return GetConsoleProcessList(attached, 2) == 1;
}

}  // namespace vorla
