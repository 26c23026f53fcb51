#include "support/page_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/tool_under_test.hpp"

extern char** environ;

namespace vorla::testing {

namespace {

// Wine takes its time to start a program.
constexpr auto START_LIMIT = std::chrono::seconds(60);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
const std::regex FIRST_LINE(R"(Open http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+) in your browser\.\r?\n)");

}  // namespace

std::string page_origin(int port) { return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"; }

PageProcess::PageProcess(const std::string& port, const std::vector<std::string>& arguments) {
    std::vector<std::string> tool_arguments{"-g" + port};
    tool_arguments.insert(tool_arguments.end(), arguments.begin(), arguments.end());
    std::vector<std::string> command = ToolUnderTest::instance().command(tool_arguments);
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string output_path = dir_.file("output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.file("errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A runtime folder of its own: a page served by another test's tool is
    // not this one's to find.
    std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + dir_.path()};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("XDG_RUNTIME_DIR=")) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + command[0]);

    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = read_file(output_path);
        const auto end = text.find('\n');
        if (end != std::string::npos) {
            first_line_ = text.substr(0, end + 1);
            std::smatch match;
            if (!std::regex_match(first_line_, match, FIRST_LINE))
                throw std::runtime_error("unexpected first line: " + first_line_);
            port_ = std::stoi(match[1]);
            token_ = match[2];
            return;
        }
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the tool ended at once: " + read_file(dir_.file("errors")));
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    throw std::runtime_error("the tool did not print its address");
}

PageProcess::~PageProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string PageProcess::output() const { return read_file(dir_.file("output")); }

std::string PageProcess::errors() const { return read_file(dir_.file("errors")); }

std::string PageProcess::address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

std::string PageProcess::with_token(const std::string& path_and_query) const {
    return path_and_query + (path_and_query.find('?') == std::string::npos ? "?" : "&") + "token=" + token_;
}

HttpAnswer PageProcess::get(const std::string& path_and_query) const {
    return http_exchange(port_, http_request("GET", with_token(path_and_query), port_));
}

HttpAnswer PageProcess::post(const std::string& path_and_query, const std::string& body) const {
    return http_exchange(port_, http_request("POST", with_token(path_and_query), port_, page_origin(port_), body));
}

HttpAnswer PageProcess::events(int since) const { return get("/events?since=" + std::to_string(since)); }

int PageProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            return decode_status(raw);
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return -1;
}

int PageProcess::quit() {
    post("/quit");
    return wait_for_exit(START_LIMIT);
}

}  // namespace vorla::testing
