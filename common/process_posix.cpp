#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "common/interrupt.hpp"

namespace vorla {

namespace {

constexpr int SIGNAL_EXIT_BASE = 128;  // a shell's status for a process ended by a signal
constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Going upwards, the lowest free descriptor is the closed one itself.
void open_null_on_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!is_closed(fd)) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void on_interrupt(int signal) { note_interrupt(SIGNAL_EXIT_BASE + signal); }

void catch_signal(int signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a poll or sleep under way ends early, so the link reaches
    // its next safe point at once.
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void prepare_process() {
    open_null_on_closed_standard_descriptors();
    // A write to a closed pipe then fails like any other failed console write.
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) then fails the write that crosses it
    // (EFBIG), as a full disk does, instead of ending the process half-way
    // through a file it rewrites in place.
    ::signal(SIGXFSZ, SIG_IGN);
    // A job in the background whose terminal stops writers (stty tostop)
    // would be stopped by its next line, half-way through a frame with the
    // port held. The tool never changes or reads a terminal it does not own
    // (common/console_input_posix.cpp), so writing is all that is left.
    ::signal(SIGTTOU, SIG_IGN);
    for (const int signal : INTERRUPT_SIGNALS) catch_signal(signal);
}

void write_untranslated(std::FILE*) {}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int terminal_columns(std::FILE* stream) {
    winsize size{};
    return ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

bool alone_on_its_console() { return false; }

}  // namespace vorla
