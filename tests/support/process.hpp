#pragma once
// Runs a program as a child process and collects what it printed, its exit
// status and how long it took.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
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
    captured,             // input from /dev/null, output and error collected
    closed,               // all three closed, as some launchers and daemons leave them
    output_to_gone_pipe,  // output a pipe whose reader has gone (`| head -1`); error collected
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
};

// A wait status as ProcessResult::status gives it.
int decode_status(int raw);

// `arguments[0]` is looked up on PATH. The child starts with the interrupt
// signals and SIGPIPE at their defaults and none blocked, as from a shell.
ProcessResult run_process(const std::vector<std::string>& arguments, const ProcessOptions& options);
ProcessResult run_process(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = std::chrono::seconds(300));

// A shell-free "command succeeded" check for the test's own set-up steps.
void run_or_fail(const std::vector<std::string>& arguments);

// Runs a command with its output thrown away and returns its status. For
// commands that leave daemons behind (Wine's server and services), which
// would hold on to output pipes after the command itself has ended.
int run_discarding_output(const std::vector<std::string>& arguments);

}  // namespace vorla::testing
