#include "support/simulated_device.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorla::testing {

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr const char* TERMINAL_PREFIX = "PTY ";

}  // namespace

SimulatedDevice::SimulatedDevice(std::vector<std::string> options, std::string link_path) {
    std::vector<std::string> arguments{BOOTLOADER_SIM_PATH, "--log", dir_.file("frames.log"), "--flash-out",
                                       dir_.file("flash.bin")};
    if (!link_path.empty()) {
        arguments.push_back("--link");
        arguments.push_back(link_path);
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start the simulated device");

    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file(dir_.file("stdout"));
        const auto end = text.find('\n');
        if (end != std::string::npos && text.rfind(TERMINAL_PREFIX, 0) == 0) {
            terminal_ = text.substr(std::char_traits<char>::length(TERMINAL_PREFIX),
                                    end - std::char_traits<char>::length(TERMINAL_PREFIX));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the simulated device did not announce its terminal");
}

SimulatedDevice::~SimulatedDevice() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Flash SimulatedDevice::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "device status " << status;
    }
    return read_flash_file(dir_.file("flash.bin"));
}

bool SimulatedDevice::has_exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

std::vector<std::string> SimulatedDevice::log() const {
    std::vector<std::string> lines;
    std::istringstream text(log_text());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string SimulatedDevice::log_text() const { return read_file(dir_.file("frames.log")); }

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Flash read_flash_file(const std::string& path) {
    const std::string text = read_file(path);
    return Flash(text.begin(), text.end());
}

void write_flash_file(const std::string& path, const Flash& flash) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(flash.data()),
                                                static_cast<std::streamsize>(flash.size()));
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        if (!text.empty()) text += ' ';
        text += pair;
    }
    return text;
}

}  // namespace vorla::testing
