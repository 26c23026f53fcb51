#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/console_input.hpp"

namespace vorla {

struct KeyByKeyInput::Saved {
    termios settings;
};

// Keys at once and unechoed; Enter stays "\r" and XON/XOFF reach the board.
// Ctrl+C still interrupts; the keys that would stop or quit the process
// without its clean-up (Ctrl+Z, Ctrl+\) are passed to the board instead.
// Output processing is left alone: the tool's own lines share the terminal.
KeyByKeyInput::KeyByKeyInput() {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
    saved_ = std::make_unique<Saved>(Saved{settings});
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VQUIT] = _POSIX_VDISABLE;
    settings.c_cc[VSUSP] = _POSIX_VDISABLE;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

KeyByKeyInput::~KeyByKeyInput() {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
}

namespace {

// select(), not poll(): macOS's poll() refuses terminals (POLLNVAL), and
// standard input is often one.
bool input_waiting() {
    fd_set input;
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    timeval now{0, 0};
    return ::select(STDIN_FILENO + 1, &input, nullptr, nullptr, &now) > 0;
}

}  // namespace

int read_waiting_input(std::uint8_t* buffer, int size) {
    if (!input_waiting()) return 0;
    const ssize_t got = ::read(STDIN_FILENO, buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    return got < 0 && (errno == EINTR || errno == EAGAIN) ? 0 : INPUT_ENDED;
}

}  // namespace vorla
