#pragma once
// What a user types, or a pipe brings, on standard input while the monitor
// runs, taken without ever waiting for it so that the monitor's loop keeps
// watching the board. One implementation per system: console_input_posix.cpp,
// console_input_win32.cpp.
#include <cstdint>
#include <memory>

namespace vorla {

// While it lives, a terminal (a console on Windows) as standard input passes
// every key at once, unechoed and untranslated (Enter is "\r"), while Ctrl+C
// still interrupts; its settings are put back when it goes, on every path
// out. Nothing changes when standard input is not a terminal.
class KeyByKeyInput {
public:
    KeyByKeyInput();
    ~KeyByKeyInput();
    KeyByKeyInput(const KeyByKeyInput&) = delete;
    KeyByKeyInput& operator=(const KeyByKeyInput&) = delete;

    // Whether standard input is a terminal, now passing keys at once.
    bool active() const { return saved_ != nullptr; }

private:
    struct Saved;  // what is put back when it goes
    std::unique_ptr<Saved> saved_;
};

// What standard input holds now, without waiting: the count of bytes read
// (0 when none is waiting), or INPUT_ENDED once it has ended or cannot be
// read. On a terminal a read gives what was typed.
constexpr int INPUT_ENDED = -1;
int read_waiting_input(std::uint8_t* buffer, int size);

}  // namespace vorla
