#include "support/device_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/simulated_device.hpp"

extern char** environ;

namespace vorla::testing {

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr const char* TERMINAL_PREFIX = "PTY ";

}  // namespace

DeviceProcess::DeviceProcess(std::vector<std::string> arguments, const std::string& output_path) {
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);

    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file(output_path);
        const auto end = text.find('\n');
        if (end != std::string::npos && text.rfind(TERMINAL_PREFIX, 0) == 0) {
            terminal_ = text.substr(std::char_traits<char>::length(TERMINAL_PREFIX),
                                    end - std::char_traits<char>::length(TERMINAL_PREFIX));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error(arguments[0] + " did not announce its terminal");
}

DeviceProcess::~DeviceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void DeviceProcess::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

void DeviceProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "device status " << status;
}

bool DeviceProcess::has_exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

}  // namespace vorla::testing
