#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

extern char** environ;

namespace vorla::testing {

namespace {

constexpr auto KILL_GRACE = std::chrono::seconds(2);

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    void close_write() {
        ::close(write_end);
        write_end = -1;
    }
};

// The null-terminated list posix_spawn wants; it points into `arguments`.
std::vector<char*> argv_of(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

ProcessResult run_process(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
    std::vector<char*> argv = argv_of(arguments);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out.close_write();
    err.close_write();
    ProcessResult result;
    if (spawned != 0) {
        result.err = "cannot start " + arguments[0];
        return result;
    }

    std::array<pollfd, 2> watch{{{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    auto deadline = start + limit;
    while (open_streams > 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (wait <= 0) {
            if (result.timed_out) break;  // something else still holds the pipes
            // Keep what the child wrote before the kill: read on until the
            // pipes close.
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            deadline = std::chrono::steady_clock::now() + KILL_GRACE;
            continue;
        }
        if (::poll(watch.data(), watch.size(), static_cast<int>(wait)) <= 0) continue;
        for (std::size_t i = 0; i < watch.size(); ++i) {
            if (watch[i].fd < 0 || watch[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(watch[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                watch[i].fd = -1;
                --open_streams;
            }
        }
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = decode_status(raw);
    return result;
}

int run_discarding_output(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = argv_of(arguments);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return decode_status(raw);
}

void run_or_fail(const std::vector<std::string>& arguments) {
    const ProcessResult result = run_process(arguments);
    std::string command;
    for (const std::string& a : arguments) command += a + ' ';
    ASSERT_EQ(result.status, 0) << command << "\n" << result.out << result.err;
}

}  // namespace vorla::testing
