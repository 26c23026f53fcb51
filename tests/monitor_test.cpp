// The monitor both ways, with the real binary against the simulated device,
// natively or as the Windows build under Wine: what is piped or typed reaches
// the board, what the board sends back is shown, and every way of ending
// leaves the terminal as it was and the port free.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;

constexpr const char* FAST = "-b115200";
constexpr const char* END_KEY = "\x1d";  // Ctrl+]
// Generous: the machine may be loaded, and Wine starts slowly.
constexpr auto ANSWER_LIMIT = 60s;
constexpr auto END_LIMIT = 30s;
// Its application sends back every byte that is no frame: no "b" in what a
// row sends, which the device would take for the start of a frame.
const std::string ECHOING_APPLICATION = "--application-echo";

// The settings a program can change on a terminal.
struct TerminalSettings {
    tcflag_t input, output, local;
    std::vector<cc_t> keys;
    bool operator==(const TerminalSettings&) const = default;
};

TerminalSettings settings_of(int terminal) {
    termios t{};
    EXPECT_EQ(::tcgetattr(terminal, &t), 0);
    return {t.c_iflag, t.c_oflag, t.c_lflag, std::vector<cc_t>(std::begin(t.c_cc), std::end(t.c_cc))};
}

// The tool has set the terminal to pass keys at once: typing may start.
bool awaits_keys(int terminal, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((settings_of(terminal).local & ICANON) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Monitor : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();

    // The tool started on `device`: the run command, then the monitor.
    LiveProcess start(const SimulatedDevice& device, Endpoint input, Endpoint output) {
        port_.emplace(tool.connect(device));
        return LiveProcess(tool.command({port_->argument(), FAST, "-r", "-m"}), input, output);
    }

    // The tool's command line as words for a shell, each one quoted.
    std::string shell_words(const std::vector<std::string>& arguments) const {
        std::string words;
        for (const std::string& argument : tool.command(arguments)) words += "'" + argument + "' ";
        return words;
    }

    std::optional<PortMapping> port_;
};

// The job's process id, once the shell has said `echo "job $!."`.
std::optional<pid_t> job_said(const std::string& said) {
    std::smatch job;
    if (!std::regex_search(said, job, std::regex("job ([0-9]+)\\."))) return std::nullopt;
    return std::stoi(job[1]);
}

// `printf 'status\r' | vorlaFlash -r -m`: the bytes go out as they come,
// the board's answer is shown, and the end of the pipe does not end the
// monitor; Ctrl+C does, with the run's status.
TEST_F(Monitor, PipedBytesReachTheBoardAndItsAnswerIsShown) {
    SimulatedDevice device({ECHOING_APPLICATION});
    LiveProcess run = start(device, Endpoint::pipe, Endpoint::pipe);
    run.send("status\r");
    run.close_input();
    EXPECT_TRUE(run.await_output("status\r", ANSWER_LIMIT)) << device.log_text();
    ::kill(run.pid(), SIGINT);
    const ProcessResult result = run.finish(END_LIMIT);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "status\r");
    EXPECT_EQ(result.err, "");
    device.stop();
    EXPECT_NE(device.log_text().find("noise 73\ntx 73\nnoise 74\ntx 74\n"), std::string::npos) << device.log_text();
}

// Typed on a terminal: each key at once, unechoed by the terminal; the end
// key or Ctrl+C ends the monitor, and the terminal is as it was.
TEST_F(Monitor, TypedKeysReachTheBoardAndTheTerminalIsRestored) {
    // Wine hands a pseudo-terminal as standard input to the Windows build
    // neither as a console nor as a device that reads what is typed.
    if (tool.under_wine()) GTEST_SKIP() << "Wine delivers no typed keys from a pseudo-terminal";
    for (const bool by_end_key : {true, false}) {
        SCOPED_TRACE(by_end_key ? "end key" : "Ctrl+C");
        SimulatedDevice device({ECHOING_APPLICATION});
        LiveProcess run = start(device, Endpoint::terminal, Endpoint::pipe);
        const TerminalSettings before = settings_of(run.terminal());
        ASSERT_TRUE(awaits_keys(run.terminal(), ANSWER_LIMIT)) << "the terminal was never set to pass keys";
        run.send("hi\r");
        EXPECT_TRUE(run.await_output("hi\r", ANSWER_LIMIT)) << device.log_text();
        if (by_end_key) {
            run.send(END_KEY);
        } else {
            ::kill(run.pid(), SIGINT);
        }
        const ProcessResult result = run.finish(END_LIMIT);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "hi\r");
        EXPECT_EQ(settings_of(run.terminal()), before);
        device.stop();
        EXPECT_EQ(device.log_text().find("noise 1d"), std::string::npos) << "the end key is not sent";
    }
}

// The tool as the foreground job of a real terminal (its controlling
// terminal): keys at once while it watches; a stop gives the terminal back
// to the shell, a continue takes it again (the shell puts its own settings
// back while a job is stopped).
TEST_F(Monitor, ForegroundJobGivesTheTerminalBackWhileStopped) {
    if (tool.under_wine()) GTEST_SKIP() << "no Windows console on a pseudo-terminal under Wine";
    SimulatedDevice device({ECHOING_APPLICATION});
    port_.emplace(tool.connect(device));
    LiveProcess run(tool.command({port_->argument(), FAST, "-r", "-m"}), Endpoint::own_terminal,
                    Endpoint::own_terminal);
    const TerminalSettings before = settings_of(run.terminal());
    ASSERT_TRUE(awaits_keys(run.terminal(), ANSWER_LIMIT)) << "the terminal was never set to pass keys";
    ::kill(run.pid(), SIGTSTP);
    ASSERT_TRUE(run.await_stop(END_LIMIT)) << "a stop request did not stop it";
    EXPECT_EQ(settings_of(run.terminal()), before) << "stopped with the terminal still passing keys";
    ::kill(run.pid(), SIGCONT);
    EXPECT_TRUE(awaits_keys(run.terminal(), ANSWER_LIMIT)) << "keys at once not taken again after the stop";
    run.send("hi\r");
    EXPECT_TRUE(run.await_output("hi\r", ANSWER_LIMIT)) << device.log_text();
    run.send(END_KEY);
    const ProcessResult result = run.finish(END_LIMIT);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(settings_of(run.terminal()), before);
}

// `vorlaFlash -r -m &` from a shell with job control, at a real terminal: a
// job in the background leaves the terminal alone (changing its settings
// or reading it would stop the job with SIGTTOU or SIGTTIN, the port still
// held), watches the board, and ends at an interrupt with the run's status.
TEST_F(Monitor, BackgroundJobLeavesTheTerminalAlone) {
    if (tool.under_wine()) GTEST_SKIP() << "job control is the POSIX build's";
    constexpr auto SETTLES = 500ms;
    SimulatedDevice device({ECHOING_APPLICATION});
    port_.emplace(tool.connect(device));
    const std::string command = "set -m; " + shell_words({port_->argument(), FAST, "-r", "-m"}) +
                                "& echo \"job $!.\"; wait $!; echo \"status $?.\"";
    LiveProcess shell({"bash", "-c", command}, Endpoint::own_terminal, Endpoint::own_terminal);
    const TerminalSettings before = settings_of(shell.terminal());
    ASSERT_TRUE(shell.await_output(".", ANSWER_LIMIT));
    const std::string said = shell.output();
    const std::optional<pid_t> job = job_said(said);
    ASSERT_TRUE(job) << said;
    const pid_t tool_pid = *job;
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_LIMIT;
    while (device.log_text().find("frame 62 78 03") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(SETTLES);
    EXPECT_EQ(settings_of(shell.terminal()), before) << "a background job changed the terminal";
    ::kill(tool_pid, SIGINT);
    EXPECT_TRUE(shell.await_output("status ", END_LIMIT));
    const ProcessResult result = shell.finish(END_LIMIT);
    EXPECT_NE(result.out.find("status 0."), std::string::npos) << result.out << result.err;
    EXPECT_EQ(settings_of(shell.terminal()), before);
}

// Started in the background and brought to the foreground (fg): the job
// takes key mode once it owns the terminal, and the end key ends it.
TEST_F(Monitor, BackgroundJobBroughtToTheForegroundTakesKeys) {
    if (tool.under_wine()) GTEST_SKIP() << "job control is the POSIX build's";
    SimulatedDevice device({ECHOING_APPLICATION});
    port_.emplace(tool.connect(device));
    // Job control works from a shell whose standard error is the terminal.
    const std::string command = "exec 2>&1; set -m; " + shell_words({port_->argument(), FAST, "-r", "-m"}) +
                                "& echo \"job $!.\"; sleep 0.3; fg %1; echo \"status $?.\"";
    LiveProcess shell({"bash", "-c", command}, Endpoint::own_terminal, Endpoint::own_terminal);
    const TerminalSettings before = settings_of(shell.terminal());
    ASSERT_TRUE(shell.await_output(".", ANSWER_LIMIT));
    const std::string said = shell.output();
    const std::optional<pid_t> job = job_said(said);
    ASSERT_TRUE(job) << said;
    // Ends the job whatever happens: it holds the terminal open.
    const std::unique_ptr<void, std::function<void(void*)>> ender(
        &shell, [tool_pid = *job](void*) { ::kill(tool_pid, SIGKILL); });
    ASSERT_TRUE(awaits_keys(shell.terminal(), ANSWER_LIMIT)) << "no key mode in the foreground: " << shell.output();
    shell.send("hi\r");
    EXPECT_TRUE(shell.await_output("hi\r", ANSWER_LIMIT)) << device.log_text();
    shell.send(END_KEY);
    EXPECT_TRUE(shell.await_output("status ", END_LIMIT));
    const ProcessResult result = shell.finish(END_LIMIT);
    EXPECT_NE(result.out.find("status 0."), std::string::npos) << result.out << result.err;
    EXPECT_EQ(settings_of(shell.terminal()), before);
}

// `stty tostop` makes a background job that writes to the terminal stop
// (SIGTTOU): a flash in the background, its progress on the terminal, must
// not stop half-way through a frame with the port held.
TEST_F(Monitor, BackgroundFlashWritesToATerminalThatStopsWriters) {
    if (tool.under_wine()) GTEST_SKIP() << "job control is the POSIX build's";
    SimulatedDevice device;
    port_.emplace(tool.connect(device));
    const std::vector<std::string> flash = {port_->argument(), FAST, VORLA_SOURCE_DIR "/examples/hello_uart.hex"};
    const std::string command = "stty tostop; set -m; " + shell_words(flash) + "& wait $!; echo \"status $?.\"";
    LiveProcess shell({"bash", "-c", command}, Endpoint::own_terminal, Endpoint::own_terminal);
    EXPECT_TRUE(shell.await_output("status ", END_LIMIT));
    const ProcessResult result = shell.finish(END_LIMIT);
    EXPECT_NE(result.out.find("status 0."), std::string::npos) << result.out << result.err;
}

// `vorlaFlash -r -m | head -c N`: once the reader has gone, the next bytes
// from the board end the monitor, with the run's status, and free the port.
TEST_F(Monitor, EndsWhenItsOutputIsGone) {
    SimulatedDevice device({ECHOING_APPLICATION});
    LiveProcess run = start(device, Endpoint::pipe, Endpoint::pipe);
    run.send("xy");
    EXPECT_TRUE(run.await_output("xy", ANSWER_LIMIT)) << device.log_text();
    run.close_output();
    // Each answer now fails to be shown; one is enough, more may be needed
    // where the pipe takes some before it fails.
    for (int i = 0; i < 20; ++i) run.send("zz");
    const ProcessResult result = run.finish(END_LIMIT);
    EXPECT_FALSE(result.timed_out) << "the monitor went on with nobody reading";
    EXPECT_EQ(result.status, 0) << result.err;
    // The port is free: another run opens it (and finds the application
    // running, which does not start again).
    const ProcessResult again = tool.run({port_->argument(), FAST, "-r"});
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 1) << again.out;
    device.stop();
}

// Ctrl+C while the line holds back what was typed (a wedged adapter, flow
// held off) ends the monitor at once with the run's status: no wait for the
// write's budget (17 s for these bytes at 300 Bd), no word of an interrupted
// start, as the application did start.
TEST_F(Monitor, InterruptEndsItWhileTheLineTakesNoOutput) {
    constexpr auto ENDED_WITHIN = 2s;
    constexpr auto STALL_SETTLES = 300ms;
    SimulatedDevice device({ECHOING_APPLICATION, "--stall-after", "1"});
    port_.emplace(tool.connect(device));
    LiveProcess run(tool.command({port_->argument(), FAST, "-r", "-m300"}), Endpoint::pipe, Endpoint::pipe);
    run.send(std::string(256, 'x'));
    std::this_thread::sleep_for(STALL_SETTLES);
    const auto interrupted = std::chrono::steady_clock::now();
    ::kill(run.pid(), SIGINT);
    const ProcessResult result = run.finish(END_LIMIT);
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, ENDED_WITHIN);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    device.stop();
}

// A port that goes away ends the monitor as it ends any run, and a terminal
// as standard input gets its settings back.
TEST_F(Monitor, LostPortEndsItAndRestoresTheTerminal) {
    SimulatedDevice device({ECHOING_APPLICATION, "--hangup-after", "1"});
    LiveProcess run = start(device, Endpoint::terminal, Endpoint::pipe);
    const TerminalSettings before = settings_of(run.terminal());
    const ProcessResult result = run.finish(END_LIMIT);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Fatal: COM port lost ("), std::string::npos) << result.err;
    EXPECT_EQ(settings_of(run.terminal()), before);
}

}  // namespace
}  // namespace vorla
