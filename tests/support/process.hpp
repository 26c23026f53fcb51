#pragma once
// Runs a program as a child process and collects what it printed, its exit
// status and how long it took.
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorla::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    double seconds = 0;
    bool timed_out = false;
};

// How the child's standard streams are set up.
enum class Streams {
    captured,              // input from /dev/null, output and error collected
    closed,                // all three closed, as some launchers and daemons leave them
    output_to_gone_pipe,   // output a pipe whose reader has gone (`| head -1`); error collected
    output_to_descriptor,  // output the test's own descriptor, as a shell's `> f` or `>> f`; error collected
};

struct ProcessOptions {
    std::chrono::milliseconds limit = std::chrono::seconds(300);  // the child is killed after it
    Streams streams = Streams::captured;
    // Runs on a thread of its own while the child runs, with the child's id;
    // `running` turns false once the child has ended (it is reaped only after
    // this returns, so the id stays the child's).
    std::function<void(pid_t child, const std::atomic<bool>& running)> while_running;
    // "NAME=value" entries the child gets on top of the test's environment.
    std::vector<std::string> environment;
    // With Streams::output_to_descriptor: the descriptor the child's output
    // goes to, shared with the test (its position, its append mode).
    int output_descriptor = -1;
    // The largest file the child may write (RLIMIT_FSIZE), with SIGXFSZ
    // ignored: a write beyond it fails with EFBIG, as one on a full disk
    // fails with ENOSPC. None: the test's own limit.
    std::optional<rlim_t> file_size_limit;
    // SIGXFSZ at its default instead: a write beyond the limit kills the
    // child unless it ignores the signal itself.
    bool size_limit_signals = false;
};

// A wait status as ProcessResult::status gives it.
int decode_status(int raw);

// `arguments[0]` is looked up on PATH. The child starts with the interrupt
// signals and SIGPIPE at their defaults and none blocked, as from a shell.
ProcessResult run_process(const std::vector<std::string>& arguments, const ProcessOptions& options);
ProcessResult run_process(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = std::chrono::seconds(300));

// A child the test talks to while it runs: its standard input from a pipe or
// a pseudo-terminal, its standard output to a pipe or that pseudo-terminal
// (left as a new terminal is, until the child sets it up), its errors to a
// pipe read at the end.
// own_terminal: the pseudo-terminal as the child's controlling terminal,
// the child a session leader and so its terminal's foreground job (input
// and output both), as a program run from a shell at a real terminal.
enum class Endpoint { null, pipe, terminal, own_terminal };

class LiveProcess {
public:
    // `input` may be null, pipe or terminal; `output` pipe or terminal; or
    // both own_terminal, `columns` wide.
    LiveProcess(const std::vector<std::string>& arguments, Endpoint input, Endpoint output,
                unsigned short columns = 80);
    ~LiveProcess();
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    // Writes to the child's standard input, as typed or piped.
    void send(const std::string& bytes) const;
    // The pipe's writer goes: the child reads the end of its input.
    void close_input();
    // Reads standard output until it holds `text` (anywhere in what came so
    // far) or `limit` has passed; true when it does.
    bool await_output(const std::string& text, std::chrono::milliseconds limit);
    // What standard output brought so far.
    const std::string& output() const { return out_; }
    // The reader of standard output goes away, as `| head -c N` does.
    void close_output();
    // The pseudo-terminal's master: its settings are the terminal's.
    int terminal() const { return terminal_; }
    // The terminal's size as a resize sets it (the foreground job gets
    // SIGWINCH).
    void resize(unsigned short rows, unsigned short columns) const;
    // Waits at most `limit` for the child to be stopped by a signal; true
    // when it is.
    bool await_stop(std::chrono::milliseconds limit) const;
    pid_t pid() const { return pid_; }
    // Waits at most `limit` for the child to end (killed then), and returns
    // its status with everything it printed.
    ProcessResult finish(std::chrono::milliseconds limit);

private:
    bool read_output(int timeout_ms);

    pid_t pid_ = -1;
    int terminal_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string out_;
};

// A shell-free "command succeeded" check for the test's own set-up steps.
void run_or_fail(const std::vector<std::string>& arguments);

// Runs a command with its output thrown away and returns its status. For
// commands that leave daemons behind (Wine's server and services), which
// would hold on to output pipes after the command itself has ended.
int run_discarding_output(const std::vector<std::string>& arguments);

}  // namespace vorla::testing
