#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vorla::testing {

namespace {

constexpr auto KILL_GRACE = std::chrono::seconds(2);
constexpr auto EXIT_POLL_INTERVAL = std::chrono::milliseconds(1);
constexpr int DEFAULT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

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
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    // `size_limit_signals`: SIGXFSZ at its default too, as a shell's
    // `ulimit -f` leaves it: a write beyond the limit ends the process.
    // `new_session`: the child leads a session of its own (setsid).
    explicit SpawnAttributes(bool size_limit_signals = false, bool new_session = false) {
        posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : DEFAULT_SIGNALS) sigaddset(&defaults, signal);
        if (size_limit_signals) sigaddset(&defaults, SIGXFSZ);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        posix_spawnattr_setsigmask(&attributes_, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

void set_up_streams(const ProcessOptions& options, Pipe& out, Pipe& err, SpawnActions& actions) {
    const Streams streams = options.streams;
    if (streams == Streams::closed) {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) posix_spawn_file_actions_addclose(actions.get(), fd);
        return;
    }
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const bool to_descriptor = streams == Streams::output_to_descriptor;
    posix_spawn_file_actions_adddup2(actions.get(), to_descriptor ? options.output_descriptor : out.write_end,
                                     STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write_end, STDERR_FILENO);
    // Nobody will ever read the child's output from the pipe.
    if (to_descriptor || streams == Streams::output_to_gone_pipe) out.close_read();
}

// Collects the output until both pipes close; kills the child once the
// deadline has passed, keeping what it wrote before.
void collect_output(pid_t pid, Pipe& out, Pipe& err, std::chrono::steady_clock::time_point deadline,
                    ProcessResult& result) {
    std::array<pollfd, 2> watch{{{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 0;
    for (const pollfd& stream : watch) open_streams += stream.fd >= 0 ? 1 : 0;
    while (open_streams > 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (wait <= 0) {
            if (result.timed_out) break;  // something else still holds the pipes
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
}

// Waits for the child to end without reaping it, so its id stays its own.
void await_exit(pid_t pid, std::chrono::steady_clock::time_point deadline, ProcessResult& result) {
    siginfo_t info{};
    while (true) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return;
        if (std::chrono::steady_clock::now() > deadline && !result.timed_out) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
    }
}

// Spawns the child with `limit` on the size of the files it writes, which it
// inherits from the test for the moment of the spawn, and SIGXFSZ ignored,
// which it keeps (the spawn resets only the signals it is told to).
int spawn_with_file_size_limit(pid_t& pid, const std::vector<char*>& argv, SpawnActions& actions,
                               const SpawnAttributes& attributes, const std::vector<char*>& environment,
                               std::optional<rlim_t> limit) {
    if (!limit) return posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environment.data());
    static std::mutex one_limit_at_a_time;
    const std::lock_guard<std::mutex> lock(one_limit_at_a_time);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit own{};
    ::getrlimit(RLIMIT_FSIZE, &own);
    rlimit child = own;
    child.rlim_cur = *limit;
    ::setrlimit(RLIMIT_FSIZE, &child);
    const int spawned = posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environment.data());
    ::setrlimit(RLIMIT_FSIZE, &own);
    return spawned;
}

}  // namespace

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

ProcessResult run_process(const std::vector<std::string>& arguments, const ProcessOptions& options) {
    Pipe out, err;
    SpawnActions actions;
    set_up_streams(options, out, err, actions);
    const SpawnAttributes attributes(options.size_limit_signals);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    for (const std::string& entry : options.environment) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned =
        spawn_with_file_size_limit(pid, argv, actions, attributes, environment, options.file_size_limit);
    out.close_write();
    err.close_write();
    ProcessResult result;
    if (spawned != 0) {
        result.err = "cannot start " + arguments[0];
        return result;
    }

    std::atomic<bool> running{true};
    std::thread watcher;
    if (options.while_running) watcher = std::thread(options.while_running, pid, std::cref(running));
    collect_output(pid, out, err, start + options.limit, result);
    await_exit(pid, start + options.limit, result);
    running = false;
    if (watcher.joinable()) watcher.join();
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = decode_status(raw);
    return result;
}

ProcessResult run_process(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    ProcessOptions options;
    options.limit = limit;
    return run_process(arguments, options);
}

int run_discarding_output(const std::vector<std::string>& arguments) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const SpawnAttributes attributes;
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0) return -1;
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return decode_status(raw);
}

namespace {

// A new pseudo-terminal's master; its slave's path in `slave`.
int open_terminal(std::string& slave) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
    slave = ::ptsname(master);
    return master;
}

}  // namespace

LiveProcess::LiveProcess(const std::vector<std::string>& arguments, Endpoint input, Endpoint output,
                         unsigned short columns) {
    SpawnActions actions;
    std::string slave;
    const bool own_terminal = input == Endpoint::own_terminal;
    if (own_terminal) output = Endpoint::own_terminal;
    if (input != Endpoint::null && input != Endpoint::pipe) terminal_ = open_terminal(slave);
    if (output == Endpoint::terminal && terminal_ < 0) terminal_ = open_terminal(slave);
    if (own_terminal) {
        resize(24, columns);
        // Opened without O_NOCTTY by a session leader, the slave becomes the
        // child's controlling terminal (TIOCSCTTY on Linux's first open).
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, slave.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(actions.get(), STDIN_FILENO, STDOUT_FILENO);
    }
    Pipe in, out, err;
    if (input == Endpoint::null)
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (input == Endpoint::pipe) posix_spawn_file_actions_adddup2(actions.get(), in.read_end, STDIN_FILENO);
    if (input == Endpoint::terminal)
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    if (output == Endpoint::pipe) posix_spawn_file_actions_adddup2(actions.get(), out.write_end, STDOUT_FILENO);
    if (output == Endpoint::terminal)
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), err.write_end, STDERR_FILENO);
    const SpawnAttributes attributes(false, own_terminal);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    out.close_write();
    err.close_write();
    in.close_read();
    input_ = input == Endpoint::pipe ? std::exchange(in.write_end, -1) : (input == Endpoint::null ? -1 : terminal_);
    output_ = output == Endpoint::pipe ? std::exchange(out.read_end, -1) : terminal_;
    errors_ = std::exchange(err.read_end, -1);
}

LiveProcess::~LiveProcess() {
    if (pid_ > 0) finish(std::chrono::milliseconds(0));
    for (int fd : {input_ == terminal_ ? -1 : input_, output_ == terminal_ ? -1 : output_, errors_, terminal_})
        if (fd >= 0) ::close(fd);
}

void LiveProcess::resize(unsigned short rows, unsigned short columns) const {
    const winsize size{rows, columns, 0, 0};
    ::ioctl(terminal_, TIOCSWINSZ, &size);
}

bool LiveProcess::await_stop(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
            return info.si_code == CLD_STOPPED;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
    }
}

void LiveProcess::send(const std::string& bytes) const {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t wrote = ::write(input_, bytes.data() + sent, bytes.size() - sent);
        if (wrote <= 0) throw std::runtime_error("cannot write to the child's input");
        sent += static_cast<std::size_t>(wrote);
    }
}

void LiveProcess::close_input() {
    if (input_ != terminal_ && input_ >= 0) ::close(input_);
    input_ = -1;
}

void LiveProcess::close_output() {
    if (output_ != terminal_ && output_ >= 0) ::close(output_);
    output_ = -1;
}

// One wait for output; false once it has ended (a pipe closed, or a
// terminal whose last slave went).
bool LiveProcess::read_output(int timeout_ms) {
    if (output_ < 0) return false;
    pollfd watch{output_, POLLIN, 0};
    if (::poll(&watch, 1, timeout_ms) <= 0) return true;
    char buffer[4096];
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

bool LiveProcess::await_output(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_output(static_cast<int>(left.count())))
            return out_.find(text) != std::string::npos;
    }
    return true;
}

ProcessResult LiveProcess::finish(std::chrono::milliseconds limit) {
    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    int raw = 0;
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline && !result.timed_out) {
            result.timed_out = true;
            ::kill(pid_, SIGKILL);
        }
        if (!read_output(1)) std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
    }
    pid_ = -1;
    // What the child wrote last is still in the pipe or the terminal.
    while (read_output(0) && output_ >= 0) {
        pollfd watch{output_, POLLIN, 0};
        if (::poll(&watch, 1, 0) <= 0) break;
    }
    result.status = decode_status(raw);
    result.out = out_;
    char buffer[4096];
    for (ssize_t got; (got = ::read(errors_, buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, static_cast<std::size_t>(got));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

void run_or_fail(const std::vector<std::string>& arguments) {
    const ProcessResult result = run_process(arguments);
    std::string command;
    for (const std::string& a : arguments) command += a + ' ';
    ASSERT_EQ(result.status, 0) << command << "\n" << result.out << result.err;
}

}  // namespace vorla::testing
