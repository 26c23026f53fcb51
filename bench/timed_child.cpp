#include "timed_child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

#include "support/process.hpp"

extern char** environ;

namespace vorla::bench {

namespace {

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

}  // namespace

ChildTimes run_timed(const std::vector<std::string>& arguments, const std::string& output_path) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int raw = 0;
    rusage usage{};
    // wait4 rather than getrusage(RUSAGE_CHILDREN), which would also count
    // every earlier child of this process.
    if (::wait4(pid, &raw, 0, &usage) != pid) throw std::runtime_error("cannot wait for " + arguments[0]);
    const auto end = std::chrono::steady_clock::now();
    return {testing::decode_status(raw), std::chrono::duration<double>(end - start).count(),
            seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

}  // namespace vorla::bench
