// Hands off the board: vorlaFlash resets a board with the usual auto-reset
// circuit into its bootloader through DTR/RTS (-R), and watches what the
// application says after the run (-m). The board is the virtual chip running
// the real firmware, its modem lines kept by the modem-line library that the
// tool (or wine) is started with; natively, and under Wine.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_run.hpp"
#include "support/hex_text.hpp"
#include "support/sample_applications.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"
#include "support/virtual_chip.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;

const std::string HELLO_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";
constexpr const char* HELLO_TEXT = "hello from vorlaFlash\r\n";
constexpr const char* HELLO_IN_LOG = "application says \"hello from vorlaFlash\\r\\n\"";
constexpr int RELOCATED_JUMP_PAGE = 0x06A0;  // the application's jump moves to 0x06BE
constexpr const char* CIRCUIT_RESET = "reset by the auto-reset circuit";
constexpr const char* REFUSED_WARNING =
    "Warning: the port refuses DTR and RTS: no reset sent; reset the board by hand.\n";
constexpr int INTERRUPTED_MONITOR_STATUS = 0;  // the run's own status: it went well
constexpr auto TOOL_RUN_LIMIT = 30s;
constexpr auto APPLICATION_TEXT_LIMIT = 5s;
// Time for the last of the text to reach the tool once the chip has sent it.
constexpr auto TEXT_ON_ITS_WAY = 300ms;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The pages a write of `app_hex` sends: its own and the one that takes the
// relocated jump.
std::vector<int> written_pages(const std::string& app_hex) {
    std::vector<int> pages = used_pages(flash_of_hex_file(app_hex));
    if (std::find(pages.begin(), pages.end(), RELOCATED_JUMP_PAGE) == pages.end()) pages.push_back(RELOCATED_JUMP_PAGE);
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The chip was still starting when the first frame came, and that frame
// alone went unanswered. As the board had not answered yet, it is sent
// again, and the run goes as any other; a warning names the mend.
constexpr const char* LATE_START_WARNING =
    "Warning: the board answered only after its first frame went unanswered: a board with the auto-reset circuit "
    "resets when the port opens; -R resets it and waits for its bootloader.\n";
constexpr const char* SHORT_RESET_WAIT_WARNING =
    "Warning: the board answered only after its first frame went unanswered: it was still starting after the "
    "reset; a longer -R wait gives it the time.\n";

void expect_only_the_first_frame_lost(const ProcessResult& result, const std::string& warning) {
    EXPECT_EQ(result.out, write_and_verify_output(written_pages(HELLO_HEX)));
    EXPECT_EQ(result.err, warning);
    EXPECT_EQ(result.status, 0) << result.out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class HandsOff : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;

    // Runs the tool on `chip`, with the board's modem lines when it has them.
    ProcessResult run(const VirtualChip& chip, std::vector<std::string> arguments, ProcessOptions options = {}) const {
        const PortMapping port = tool.connect(chip);
        arguments.insert(arguments.begin(), port.argument());
        options.limit = TOOL_RUN_LIMIT;
        options.environment = chip.modem_environment();
        return tool.run(arguments, options);
    }

    // Sends `signal` once the chip has logged `text` and it has had time to
    // reach the tool.
    static ProcessOptions signal_after(const VirtualChip& chip, const std::string& text, int signal) {
        ProcessOptions options;
        options.while_running = [&chip, text, signal](pid_t child, const std::atomic<bool>& running) {
            if (chip.await_log(text, APPLICATION_TEXT_LIMIT)) std::this_thread::sleep_for(TEXT_ON_ITS_WAY);
            if (running) ::kill(child, signal);
        };
        return options;
    }

    // What the tool's standard output holds of text the board sent: as sent
    // natively; under Wine the harness turns "\r\n" back into "\n" as for
    // every console line.
    std::string as_printed(const std::string& text) const {
        return tool.under_wine() ? without_carriage_returns_before_newlines(text) : text;
    }
};

// The fault -R mends: on a board with the circuit, opening the port resets
// the chip, and the sync bytes and the first frame arrive while it is still
// starting. The frame goes out again, and the warning tells of -R.
TEST_F(HandsOff, PlainRunOnAnAutoResetBoardLosesItsFirstFrame) {
    VirtualChip chip(bootloader_image(19200), {}, {.modem_lines = true, .auto_reset = "dtr"});
    const ProcessResult result = run(chip, {HELLO_HEX});
    expect_only_the_first_frame_lost(result, LATE_START_WARNING);
    EXPECT_EQ(count_of(chip.log_text(), CIRCUIT_RESET), 1u) << chip.log_text();
    // The port's last close drops both lines, as a driver does with HUPCL.
    // Under Wine the close is its server's, which the library stays out of.
    if (!tool.under_wine()) {
        EXPECT_TRUE(chip.await_log("modem lines: DTR inactive, RTS inactive", 1s));
        const std::string log = chip.log_text();
        EXPECT_EQ(log.substr(log.rfind("modem lines: ")), "modem lines: DTR inactive, RTS inactive\n") << log;
    }
}

struct ResetCase {
    const char* name;
    BoardWiring wiring;
    std::vector<std::string> chip_options;
    std::string reset_option;
    bool flashes;                // false: the wait was too short and the first frame was lost (and sent again)
    std::size_t circuit_resets;  // at the open, and the one -R makes
};

void PrintTo(const ResetCase& c, std::ostream* out) { *out << c.name; }

class ResetIntoBootloader : public HandsOff, public ::testing::WithParamInterface<ResetCase> {};

// -R then writes, verifies and starts the application (-r) with no reset but
// its own and the one the open makes; without the circuit it is today's run.
TEST_P(ResetIntoBootloader, FlashesAndStarts) {
    const ResetCase& c = GetParam();
    VirtualChip chip(bootloader_image(19200), c.chip_options, c.wiring);
    const ProcessResult result = run(chip, {c.reset_option, "-r", HELLO_HEX});
    if (!c.flashes) {
        expect_only_the_first_frame_lost(result, SHORT_RESET_WAIT_WARNING);
        return;
    }
    EXPECT_EQ(result.status, 0) << result.err << chip.log_text();
    EXPECT_EQ(result.out, write_and_verify_output(written_pages(HELLO_HEX)));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(chip.await_log(HELLO_IN_LOG, APPLICATION_TEXT_LIMIT)) << chip.log_text();
    const std::string log = chip.log_text();
    EXPECT_EQ(count_of(log, CIRCUIT_RESET), c.circuit_resets) << log;
    // The run command started the application: no reset came after the one -R made.
    const std::size_t last_reset = log.rfind(CIRCUIT_RESET);
    const std::string after =
        last_reset == std::string::npos ? log : log.substr(last_reset + std::string(CIRCUIT_RESET).size());
    EXPECT_EQ(after.find("reset"), std::string::npos) << log;
}

const ResetCase RESET_CASES[] = {
    {"DtrCircuit", {.modem_lines = true, .auto_reset = "dtr"}, {}, "-R", true, 2},
    {"RtsCircuit", {.modem_lines = true, .auto_reset = "rts"}, {}, "-R", true, 2},
    {"GluedWaitLongEnough", {.modem_lines = true, .auto_reset = "dtr"}, {}, "-R80", true, 2},
    // The README's fuses make the chip start 65 ms after the pulse.
    {"WaitTooShort", {.modem_lines = true, .auto_reset = "dtr"}, {}, "-R10", false, 2},
    // SUT 10 instead of 11: the same crystal, started 4.1 ms after the pulse.
    {"ShortStartUpFuses", {.modem_lines = true, .auto_reset = "dtr"}, {"--low-fuse", "ed"}, "-R10", true, 2},
    {"NoCircuit", {.modem_lines = true, .auto_reset = "none"}, {}, "-R", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Boards, ResetIntoBootloader, ::testing::ValuesIn(RESET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A port without modem lines cannot reset anything: one line says so and the
// run goes on, as it would after a reset by hand.
TEST_F(HandsOff, PortWithoutModemLinesWarnsAndGoesOn) {
    VirtualChip chip(bootloader_image(19200));
    const ProcessResult result = run(chip, {"-R", HELLO_HEX});
    EXPECT_EQ(result.status, 0) << result.out << result.err << chip.log_text();
    EXPECT_EQ(result.err, REFUSED_WARNING);
    EXPECT_EQ(result.out, write_and_verify_output(written_pages(HELLO_HEX)));
}

// The application's greeting, byte for byte, after the run's own output; an
// interrupt ends watching, and the status is the run's.
TEST_F(HandsOff, MonitorShowsTheGreetingUntilInterrupted) {
    std::vector<int> signals{SIGINT};
    // Wine ends on SIGTERM and SIGHUP without telling the program.
    if (!tool.under_wine()) signals.insert(signals.end(), {SIGTERM, SIGHUP});
    for (const int signal : signals) {
        SCOPED_TRACE(signal);
        VirtualChip chip(bootloader_image(19200), {}, {.modem_lines = true, .auto_reset = "dtr"});
        const ProcessResult result = run(chip, {"-R", "-r", "-m", HELLO_HEX}, signal_after(chip, HELLO_IN_LOG, signal));
        EXPECT_EQ(result.status, INTERRUPTED_MONITOR_STATUS) << result.err << chip.log_text();
        EXPECT_EQ(result.out, write_and_verify_output(written_pages(HELLO_HEX)) + as_printed(HELLO_TEXT));
        EXPECT_EQ(result.err, "");
    }
}

// The wait after the reset answers an interrupt at once, with the line that
// says what was stopped and the interrupt's status, rather than sitting out
// the wait (or, as once, starting it again at every signal).
TEST_F(HandsOff, ResetWaitEndsAtAnInterrupt) {
    constexpr int LONGEST_WAIT_MS = 10000;
    constexpr auto WAIT_CUT_SHORT = std::chrono::milliseconds(LONGEST_WAIT_MS / 2);
    std::vector<int> signals{SIGINT};
    // Wine ends on SIGTERM and SIGHUP without telling the program.
    if (!tool.under_wine()) signals.insert(signals.end(), {SIGTERM, SIGHUP});
    for (const int signal : signals) {
        SCOPED_TRACE(signal);
        VirtualChip chip(bootloader_image(19200), {}, {.modem_lines = true, .auto_reset = "dtr"});
        std::chrono::steady_clock::time_point signalled;
        ProcessOptions options;
        // The second reset is the one -R makes; its wait follows at once.
        options.while_running = [&](pid_t child, const std::atomic<bool>& running) {
            const auto deadline = std::chrono::steady_clock::now() + APPLICATION_TEXT_LIMIT;
            while (running && count_of(chip.log_text(), CIRCUIT_RESET) < 2 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            signalled = std::chrono::steady_clock::now();
            if (running) ::kill(child, signal);
        };
        const ProcessResult result = run(chip, {"-R" + std::to_string(LONGEST_WAIT_MS), HELLO_HEX}, options);
        const auto answered = std::chrono::steady_clock::now() - signalled;
        RecordProperty("signal_" + std::to_string(signal) + "_answered_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
        EXPECT_EQ(result.status, tool.under_wine() ? 1 : 128 + signal) << chip.log_text();
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Interrupted before the first page: the chip was not changed.\n");
        EXPECT_LT(answered, WAIT_CUT_SHORT) << "the wait was sat out";
        EXPECT_EQ(count_of(chip.log_text(), CIRCUIT_RESET), 2u) << chip.log_text();
        EXPECT_EQ(chip.stop(), flash_of_hex_file(bootloader_image(19200))) << "the chip was not changed";
    }
}

// An application that talks at another rate than its bootloader: -m9600
// switches the line after the run.
TEST_F(HandsOff, MonitorAtAnotherRate) {
    const std::string app_hex = build_for_target(dir, "late_greeting", VORLA_SOURCE_DIR "/tests/apps/late_greeting.c",
                                                 {"-Os", "-DBAUD=9600"}, "ihex");
    ASSERT_FALSE(HasFatalFailure());
    VirtualChip chip(bootloader_image(19200), {}, {.modem_lines = true, .auto_reset = "dtr"});
    const ProcessResult result =
        run(chip, {"-R", "-r", "-m9600", app_hex}, signal_after(chip, "application says \"hello at 9600", SIGINT));
    EXPECT_EQ(result.status, 0) << result.err << chip.log_text();
    EXPECT_EQ(result.out, write_and_verify_output(written_pages(app_hex)) + as_printed("hello at 9600\r\n"));
    EXPECT_EQ(result.err, "") << chip.log_text();
}

// -m alone only watches: the running application is sent nothing, not even
// the sync bytes, and what it says is shown.
TEST_F(HandsOff, MonitorAloneOnlyWatches) {
    VirtualChip chip(bootloader_image(19200));
    const ProcessResult flashed = run(chip, {HELLO_HEX});
    ASSERT_EQ(flashed.status, 0) << flashed.out << flashed.err;
    ProcessOptions options;
    // A reset by hand once the tool watches: the bootloader hears nobody and
    // starts the application after its second.
    options.while_running = [&chip](pid_t child, const std::atomic<bool>& running) {
        std::this_thread::sleep_for(1s);
        chip.reset();
        if (chip.await_log(HELLO_IN_LOG, APPLICATION_TEXT_LIMIT)) std::this_thread::sleep_for(TEXT_ON_ITS_WAY);
        if (running) ::kill(child, SIGINT);
    };
    const ProcessResult watched = run(chip, {"-m"}, options);
    EXPECT_EQ(watched.status, 0) << watched.err << chip.log_text();
    EXPECT_EQ(watched.out, as_printed(HELLO_TEXT));
    EXPECT_EQ(watched.err, "");
}

TEST_F(HandsOff, MonitorAloneSendsNothing) {
    SimulatedDevice device;
    const PortMapping port = tool.connect(device);
    ProcessOptions options;
    options.while_running = [](pid_t child, const std::atomic<bool>& running) {
        std::this_thread::sleep_for(1s);
        if (running) ::kill(child, SIGINT);
    };
    const ProcessResult result = tool.run({port.argument(), "-m"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    device.stop();
    EXPECT_EQ(device.log_text(), "");
}

// A board that goes away while it is watched ends the run as a lost port does
// everywhere else.
TEST_F(HandsOff, MonitorOnALostPort) {
    VirtualChip chip(bootloader_image(19200));
    const PortMapping port = tool.connect(chip);
    ProcessOptions options;
    options.limit = TOOL_RUN_LIMIT;
    options.while_running = [&chip](pid_t, const std::atomic<bool>&) {
        std::this_thread::sleep_for(1s);
        chip.stop();
    };
    const ProcessResult result = tool.run({port.argument(), "-m"}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, lost_port_message(port.argument()));
}

}  // namespace
}  // namespace vorla
