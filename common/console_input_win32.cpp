#include <windows.h>

#include <algorithm>
#include <vector>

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

// Pipes, files and devices are read by a thread of their own, blocked in ReadFile,
// that hands on what it read: a read that never waits has no call that works
// for every kind (PeekNamedPipe takes no file, and Wine's takes no Unix pipe).
// Started on the first call; the process's end ends it.
class InputThread {
public:
    InputThread() {
        InitializeCriticalSection(&lock_);
        const HANDLE thread = CreateThread(nullptr, 0, &InputThread::run, this, 0, nullptr);
        if (thread == nullptr) {
            ended_ = true;
        } else {
            CloseHandle(thread);
        }
    }

    int take(std::uint8_t* buffer, int size) {
        EnterCriticalSection(&lock_);
        const int got = std::min(static_cast<int>(bytes_.size()), size);
        std::copy_n(bytes_.begin(), got, buffer);
        bytes_.erase(bytes_.begin(), bytes_.begin() + got);
        const bool ended = ended_ && bytes_.empty() && got == 0;
        LeaveCriticalSection(&lock_);
        return ended ? INPUT_ENDED : got;
    }

private:
    static DWORD WINAPI run(void* self) {
        static_cast<InputThread*>(self)->read_until_the_end();
        return 0;
    }

    void read_until_the_end() {
        std::uint8_t chunk[256];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &got, nullptr) && got > 0) {
            EnterCriticalSection(&lock_);
            bytes_.insert(bytes_.end(), chunk, chunk + got);
            LeaveCriticalSection(&lock_);
        }
        EnterCriticalSection(&lock_);
        ended_ = true;
        LeaveCriticalSection(&lock_);
    }

    CRITICAL_SECTION lock_;
    std::vector<std::uint8_t> bytes_;
    bool ended_ = false;
};

}  // namespace

int read_waiting_input(std::uint8_t* buffer, int size) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) return read_console_keys(input, buffer, size);
    // No standard input at all: nothing will come. NUL and other devices are
    // read as pipes are, and end at their first empty read (a terminal that
    // Wine hands on without a console is such a device).
    if (GetFileType(input) == FILE_TYPE_UNKNOWN) return INPUT_ENDED;
    static InputThread* const reader = new InputThread;  // left to the process's end, as its thread
    return reader->take(buffer, size);
}

}  // namespace vorla
