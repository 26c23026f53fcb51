#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "common/console_input.hpp"

namespace vorla {

// The terminal's settings are kept where the signal handlers find them;
// this holds what the handlers replaced.
struct KeyByKeyInput::Saved {
    struct sigaction stop_action;
    struct sigaction continue_action;
};

namespace {

// What the stop and continue handlers need: the terminal's own settings,
// the key mode, and whether the key mode is on now. Written before the
// handlers are installed, read by them.
termios terminal_settings{};
termios key_settings{};
volatile sig_atomic_t keys_on = 0;
volatile sig_atomic_t keys_wanted = 0;  // while a KeyByKeyInput lives

// A job that does not own its terminal (started with `&`, or sent on with
// `bg`) is stopped by SIGTTOU when it changes the terminal's settings and
// by SIGTTIN when it reads it. A terminal that is no controlling terminal
// of ours has no jobs: tcgetpgrp fails there.
bool in_background() {
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground != ::getpgrp();
}

// Async-signal-safe, as the handlers call them.
void keys_at_once() {
    if (in_background()) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
    keys_on = 1;
}

void terminal_back() {
    if (keys_on == 0 || in_background()) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_settings);
    keys_on = 0;
}

// A stop (kill -TSTP; Ctrl+Z goes to the board) gives the terminal back to
// the shell first. SIGSTOP, not SIGTSTP again: the system drops SIGTSTP
// for a process group no shell watches over.
void on_stop(int) {
    const int saved_errno = errno;
    terminal_back();
    ::kill(::getpid(), SIGSTOP);
    errno = saved_errno;
}

// Continued (fg, bg, kill -CONT): the shell put its own settings back while
// the job was stopped; keys at once again, once the job owns the terminal.
void on_continue(int) {
    const int saved_errno = errno;
    keys_at_once();
    errno = saved_errno;
}

struct sigaction catch_signal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ::sigaction(signal, &action, &previous);
    return previous;
}

}  // namespace

// Keys at once and unechoed; Enter stays "\r" and XON/XOFF reach the board.
// Ctrl+C still interrupts; the keys that would stop or quit the process
// without its clean-up (Ctrl+Z, Ctrl+\) are passed to the board instead.
// Output processing is left alone: the tool's own lines share the terminal.
// A job in the background leaves the terminal alone until it is brought
// to the foreground.
KeyByKeyInput::KeyByKeyInput() {
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
    terminal_settings = settings;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    settings.c_cc[VQUIT] = _POSIX_VDISABLE;
    settings.c_cc[VSUSP] = _POSIX_VDISABLE;
    key_settings = settings;
    saved_ = std::make_unique<Saved>(Saved{catch_signal(SIGTSTP, on_stop), catch_signal(SIGCONT, on_continue)});
    keys_wanted = 1;
    keys_at_once();
}

KeyByKeyInput::~KeyByKeyInput() {
    if (!saved_) return;
    keys_wanted = 0;
    ::sigaction(SIGTSTP, &saved_->stop_action, nullptr);
    ::sigaction(SIGCONT, &saved_->continue_action, nullptr);
    terminal_back();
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

// What is typed belongs to the foreground job: a job in the background
// reads nothing from the terminal. A job brought to the foreground takes
// key mode here too, where the shell sent no continue (a running job).
int read_waiting_input(std::uint8_t* buffer, int size) {
    if (in_background()) return 0;
    if (keys_wanted != 0 && keys_on == 0) keys_at_once();
    if (!input_waiting()) return 0;
    const ssize_t got = ::read(STDIN_FILENO, buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    return got < 0 && (errno == EINTR || errno == EAGAIN) ? 0 : INPUT_ENDED;
}

}  // namespace vorla
