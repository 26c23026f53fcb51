#include <windows.h>

#include <algorithm>

#include "common/console_input.hpp"

namespace vorla {

struct KeyByKeyInput::Saved {
    DWORD mode;
};

// Keys at once and unechoed (Enter reads as "\r"); Ctrl+C still interrupts
// through the console's own handling.
KeyByKeyInput::KeyByKeyInput() {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return;
    saved_ = std::make_unique<Saved>(Saved{mode});
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE),
                   (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
}

KeyByKeyInput::~KeyByKeyInput() {
    if (saved_) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

namespace {

// The characters of the keys pressed since the last call; the console's
// other events (key releases, focus, mouse, resizing) are dropped.
int read_console_keys(HANDLE console, std::uint8_t* buffer, int size) {
    DWORD events = 0;
    if (!GetNumberOfConsoleInputEvents(console, &events)) return INPUT_ENDED;
    int got = 0;
    INPUT_RECORD record;
    DWORD read = 0;
    while (events-- > 0 && got < size && ReadConsoleInputA(console, &record, 1, &read) && read == 1) {
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
        const char character = record.Event.KeyEvent.uChar.AsciiChar;
        for (WORD repeat = record.Event.KeyEvent.wRepeatCount; character != 0 && repeat > 0 && got < size; --repeat)
            buffer[got++] = static_cast<std::uint8_t>(character);
    }
    return got;
}

int read_pipe(HANDLE pipe, std::uint8_t* buffer, int size) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return INPUT_ENDED;
    if (waiting == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(waiting, static_cast<DWORD>(size)), &got, nullptr)) return INPUT_ENDED;
    return static_cast<int>(got);
}

}  // namespace

int read_waiting_input(std::uint8_t* buffer, int size) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) return read_console_keys(input, buffer, size);
    switch (GetFileType(input)) {
        case FILE_TYPE_PIPE:
            return read_pipe(input, buffer, size);
        case FILE_TYPE_DISK: {
            DWORD got = 0;
            if (!ReadFile(input, buffer, static_cast<DWORD>(size), &got, nullptr) || got == 0) return INPUT_ENDED;
            return static_cast<int>(got);
        }
        default:
            // NUL, or no standard input at all.
            return INPUT_ENDED;
    }
}

}  // namespace vorla
