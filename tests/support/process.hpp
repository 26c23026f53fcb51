#pragma once
// Runs a program as a child process and collects what it printed, its exit
// status and how long it took.
#include <chrono>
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

// A wait status as ProcessResult::status gives it.
int decode_status(int raw);

// `arguments[0]` is looked up on PATH. The child is killed after `limit`.
ProcessResult run_process(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = std::chrono::seconds(300));

// A shell-free "command succeeded" check for the test's own set-up steps.
void run_or_fail(const std::vector<std::string>& arguments);

// Runs a command with its output thrown away and returns its status. For
// commands that leave daemons behind (Wine's server and services), which
// would hold on to output pipes after the command itself has ended.
int run_discarding_output(const std::vector<std::string>& arguments);

}  // namespace vorla::testing
