// The page in a real browser: headless Chromium, driven over WebDriver,
// flashing the virtual chip on a pseudo-terminal through vorlaFlash -g, with
// the console tool as the judge of what the chip holds. Natively, and the
// Windows build under Wine (its COM port mapped onto the chip's terminal).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/hex_text.hpp"
#include "support/page_process.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"
#include "support/virtual_chip.hpp"
#include "support/web_driver.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
using namespace std::chrono_literals;

const std::string HELLO_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";
constexpr const char* GREETING = "hello from vorlaFlash";
constexpr auto RUN_LIMIT = 120s;

std::string contents_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class PageInBrowser : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;
    TempDir downloads;
    PageProcess page;
    Browser browser{downloads.path()};

    void SetUp() override {
        browser.open(page.address());
        ASSERT_TRUE(browser.wait_until([&] { return browser.script("return $('baud').value;") == "19200"; }, 30s));
    }

    void choose_port(const PortMapping& port) {
        browser.clear("port");
        browser.type("port", port.argument().substr(2));
    }

    // The log as shown, a line per line.
    std::string log() {
        return browser.script("return Array.from($('log').children, (line) => line.textContent).join('\\n');");
    }

    // Every line of `console_text` is a line of the page's log.
    void expect_lines_in_log(const std::string& console_text) {
        const std::string shown = "\n" + log() + "\n";
        std::istringstream lines(console_text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_NE(shown.find("\n" + line + "\n"), std::string::npos) << line << "\nnot in\n" << shown;
    }

    // Waits for the run's buttons to come back.
    bool run_ended() {
        return browser.wait_until([&] { return browser.script("return !$('flash').disabled;") == true; }, RUN_LIMIT);
    }
};

TEST_F(PageInBrowser, FlashReadBackStartAndTalk) {
    VirtualChip chip(bootloader_image(19200));
    {
        const PortMapping port = tool.connect(chip);
        choose_port(port);
        browser.type("file", HELLO_HEX);
        browser.click("flash");
        ASSERT_TRUE(browser.wait_until([&] { return log().find("Verify Ok.") != std::string::npos; }, RUN_LIMIT))
            << log();
        ASSERT_TRUE(run_ended());
        EXPECT_EQ(browser.script("return $('progress').value === $('progress').max;"), true);
        // A page's progress line gives way whole to what follows it: the
        // acknowledges and the result stand on lines of their own.
        const std::string shown = "\n" + log() + "\n";
        EXPECT_NE(shown.find("\nACK=41(A)\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("\nVerify Ok.\n"), std::string::npos) << shown;
        std::filesystem::create_directories(VORLA_TEST_ARTIFACTS);
        browser.save_screenshot(VORLA_TEST_ARTIFACTS "/page-after-flash.png");

        browser.click("readback");
        const std::string downloaded = downloads.file("readback.hex");
        ASSERT_TRUE(browser.wait_until([&] { return std::filesystem::exists(downloaded); }, RUN_LIMIT)) << log();
        ASSERT_TRUE(run_ended());

        // Reloaded, the page still offers the file it read.
        browser.open(page.address());
        EXPECT_TRUE(browser.wait_until(
            [&] { return browser.text_of("result").find("Download readback.hex") != std::string::npos; }, 30s))
            << browser.text_of("result");

        // The console tool, on the same chip: it holds the file, and its
        // read-back is the page's download to the byte.
        const ProcessResult verified = tool.run({port.argument(), "-v", HELLO_HEX});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_TRUE(verified.out.ends_with("Verify Ok.\n")) << verified.out;
        const std::string console_file = dir.file("console.hex");
        const ProcessResult read = tool.run({port.argument(), "-rp", console_file});
        EXPECT_EQ(read.status, 0) << read.out << read.err;
        EXPECT_EQ(contents_of(downloaded), contents_of(console_file));
    }
    const PortMapping port = tool.connect(chip);
    choose_port(port);
    browser.click("run");
    EXPECT_TRUE(
        browser.wait_until([&] { return browser.text_of("monitor").find(GREETING) != std::string::npos; }, RUN_LIMIT))
        << browser.text_of("monitor") << chip.log_text();
    browser.type("monitor-input", "hi\n");
    // The application's receiver is off: the chip tells of each byte that reached it.
    EXPECT_TRUE(chip.await_log("lost 68 (the chip's receiver is off)", 10s)) << chip.log_text();
    EXPECT_TRUE(chip.await_log("lost 69 (the chip's receiver is off)", 10s)) << chip.log_text();
    browser.click("quit");
    EXPECT_EQ(page.wait_for_exit(60s), 0);
}

// Each way a run ends, as a newcomer sees it: one sentence that says what
// happened (and, when it failed, the console's message and hints), the bar
// marked as a success or a failure. A screenshot of each is kept.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> device_options;
    bool port_missing;
    const char* job;  // the button's id
    const char* result;
    const char* headline;  // how the sentence begins
};

const OutcomeCase OUTCOME_CASES[] = {
    {"flash", {}, false, "flash", "success", "Flashed and verified "},
    {"failed-verify", {"--corrupt", "0040"}, false, "flash", "failure", "The flash failed after "},
    {"missing-port", {}, true, "flash", "failure", "The flash failed after "},
    {"unplugged-board", {"--hangup-after", "4"}, false, "flash", "failure", "The flash failed after "},
    {"read-back", {}, false, "readback", "success", "Read back "},
};

TEST_F(PageInBrowser, EachOutcomeSaysWhatHappened) {
    std::filesystem::create_directories(VORLA_TEST_ARTIFACTS);
    browser.type("file", HELLO_HEX);
    for (const OutcomeCase& c : OUTCOME_CASES) {
        SCOPED_TRACE(c.name);
        SimulatedDevice board(c.device_options);
        const PortMapping port = tool.connect(board);
        browser.clear("port");
        browser.type("port",
                     c.port_missing ? (tool.under_wine() ? "COM250" : "/dev/ttyNOPE0") : port.argument().substr(2));
        // The case before's outcome stays shown until the page has taken
        // the click, and may be this one's kind: cleared, so that only this
        // run's outcome ends the wait.
        browser.script("$('result').className = '';");
        browser.click(c.job);
        ASSERT_TRUE(browser.wait_until(
            [&] { return browser.script("return $('result').className;") == std::string(c.result); }, RUN_LIMIT))
            << browser.text_of("result") << "\n"
            << log();
        ASSERT_TRUE(run_ended());
        const std::string result = browser.text_of("result");
        EXPECT_TRUE(result.starts_with(c.headline)) << result;
        const bool failed = std::string(c.result) == "failure";
        EXPECT_EQ(browser.script("return $('progress').classList.contains('failed');"), failed);
        EXPECT_EQ(browser.script("return $('details').open;"), failed);
        // A pass's label says where it stopped, and nothing when none began.
        const std::string pass = browser.text_of("pass");
        EXPECT_TRUE(pass.empty() || pass.starts_with("Writing: ") || pass.starts_with("Verifying: ")) << pass;
        browser.save_screenshot(std::string(VORLA_TEST_ARTIFACTS "/page-") + c.name + ".png");
    }
    browser.click("quit");
    EXPECT_EQ(page.wait_for_exit(60s), 0);
}

// The tool stops answering while its socket still takes connections
// (stopped here, as by Ctrl+Z; under Wine, a killed tool's socket outlives
// it for a while in Wine's server), or ends: the page says so, and how to
// come back, instead of waiting for ever.
TEST_F(PageInBrowser, ThePageSaysWhenTheToolIsGone) {
    ::kill(page.pid(), SIGSTOP);
    EXPECT_TRUE(browser.wait_until(
        [&] { return browser.text_of("result").find("vorlaFlash no longer answers") != std::string::npos; }, 30s))
        << browser.text_of("result");
    EXPECT_EQ(browser.text_of("state"), "vorlaFlash is not running.");
    EXPECT_EQ(browser.script("return $('flash').disabled;"), true);
    ::kill(page.pid(), SIGKILL);
    EXPECT_EQ(page.wait_for_exit(30s), 128 + SIGKILL);
}

// AddressSanitizer holds freed memory in its quarantine, so under it the
// tool's resident size grows with what the tool frees, not with what it
// keeps: the growth bound is checked in the runs without it.
#if defined(__SANITIZE_ADDRESS__)
#define VORLA_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLA_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef VORLA_UNDER_ADDRESS_SANITIZER
constexpr bool RESIDENT_SIZE_IS_WHAT_THE_TOOL_KEEPS = false;
#else
constexpr bool RESIDENT_SIZE_IS_WHAT_THE_TOOL_KEEPS = true;
#endif

// The resident memory of process `pid`, in kB.
long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// A board that talks without a pause at 115200 Bd for 40 s: the page answers
// within a second all the while, its pane stays under 1 MB with a mark for
// the text it dropped, and the tool's memory does not grow with what the
// board sends. Its UTF-8 reads as written, its CR LF ends lines.
TEST_F(PageInBrowser, ATalkingBoardDoesNotDrownThePage) {
    constexpr auto TALKING = 40s;
    constexpr auto ANSWER_LIMIT = 1s;
    constexpr auto SETTLED = 3s;
    constexpr std::size_t MAX_PANE = 1000 * 1000;
    constexpr long MAX_GROWTH_KB = 20 * 1000;
    const std::string said = "tick 0123456789 café 25°C, all well\r\n";
    SimulatedDevice board({"--application-chatter", said});
    const PortMapping port = tool.connect(board);
    choose_port(port);
    browser.clear("baud");
    browser.type("baud", "115200");
    browser.click("run");
    ASSERT_TRUE(browser.wait_until(
        [&] { return browser.text_of("monitor").find("tick 0123456789") != std::string::npos; }, RUN_LIMIT))
        << browser.text_of("monitor") << log();
    std::this_thread::sleep_for(SETTLED);
    const long resident_before = resident_kb(page.pid());
    std::chrono::steady_clock::duration slowest{};
    for (const auto end = std::chrono::steady_clock::now() + TALKING; std::chrono::steady_clock::now() < end;) {
        const auto asked = std::chrono::steady_clock::now();
        browser.script("return document.title;");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
        std::this_thread::sleep_for(250ms);
    }
    const long growth_kb = resident_kb(page.pid()) - resident_before;
    const std::string pane = browser.text_of("monitor");
    const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::printf("slowest script answer %lld ms; pane %zu bytes; the tool grew %ld kB\n",
                static_cast<long long>(slowest_ms), pane.size(), growth_kb);
    EXPECT_LT(slowest, ANSWER_LIMIT) << slowest_ms << " ms";
    EXPECT_LT(pane.size(), MAX_PANE);
    if (RESIDENT_SIZE_IS_WHAT_THE_TOOL_KEEPS) {
        EXPECT_LT(growth_kb, MAX_GROWTH_KB);
    }
    EXPECT_TRUE(pane.starts_with("[… older text dropped …]\n")) << pane.substr(0, 200);
    // The newest text is there, each line whole, as the board wrote it.
    const std::string line = said.substr(0, said.size() - 2) + "\n";
    EXPECT_NE(pane.find("\n" + line + line), std::string::npos) << pane.substr(pane.size() - 300);
    EXPECT_EQ(pane.find("Ã"), std::string::npos);
    browser.click("quit");
    EXPECT_EQ(page.wait_for_exit(60s), 0);
}

// A board that says nothing and a HEX file that is broken: the page shows
// the console's own lines for the same runs, marked as errors.
TEST_F(PageInBrowser, FailuresShowTheConsolesMessages) {
    SimulatedDevice silent({"--silent"});
    const PortMapping port = tool.connect(silent);
    choose_port(port);
    browser.type("file", HELLO_HEX);
    browser.click("flash");
    // The buttons come back only after the run began and failed: until its
    // failure shows, the page's run may still hold the port.
    ASSERT_TRUE(browser.wait_until([&] { return log().find("Fatal") != std::string::npos; }, RUN_LIMIT)) << log();
    ASSERT_TRUE(run_ended());
    const ProcessResult console = tool.run({port.argument(), HELLO_HEX});
    EXPECT_EQ(console.status, 1);
    // The hint names the console's options there, and the page's own
    // fields and checkbox here; the rest is word for word.
    const std::string console_hint =
        "Check the port (-c, -p), the rate (-b, the bootloader's own), that the board is in its bootloader, and -R "
        "for a board with the auto-reset circuit.";
    const std::string page_hint =
        "Check the port (the Port field), the rate (the Rate field: the bootloader's own), that the board is in its "
        "bootloader, and \"Reset the board by DTR/RTS first\" for a board with the auto-reset circuit.";
    std::string shown = console.out.substr(console.out.find("Fatal"));
    ASSERT_NE(shown.find(console_hint), std::string::npos) << console.out;
    shown.replace(shown.find(console_hint), console_hint.size(), page_hint);
    expect_lines_in_log(shown);
    EXPECT_EQ(log().find("(-c, -p)"), std::string::npos) << log();
    EXPECT_NE(browser.script("return document.querySelector('#log .error').textContent;")
                  .get<std::string>()
                  .find("Fatal: no answer from the board"),
              std::string::npos);

    // Dropped onto the page, as a file manager drops it.
    const std::string broken = ":100000000C9434000C943E000C943E000C943E0000\n:00000001FF\n";
    browser.script(
        "const data = new DataTransfer();"
        "data.items.add(new File([arguments[0]], 'broken.hex'));"
        "document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true}));",
        {broken});
    EXPECT_EQ(browser.text_of("file-name"), "broken.hex");
    browser.click("flash");
    ASSERT_TRUE(browser.wait_until([&] { return log().find("broken.hex:") != std::string::npos; }, RUN_LIMIT)) << log();
    ASSERT_TRUE(run_ended());
    const std::string broken_path = dir.write("broken.hex", broken);
    const ProcessResult refused = tool.run({port.argument(), broken_path});
    EXPECT_EQ(refused.status, 1);
    const std::string message = refused.out + refused.err;
    // The console names the file by its path, the page by its name.
    std::string expected = message;
    for (std::size_t at; (at = expected.find(broken_path)) != std::string::npos;)
        expected.replace(at, broken_path.size(), "broken.hex");
    expect_lines_in_log(expected);
    browser.click("quit");
    EXPECT_EQ(page.wait_for_exit(60s), 0);
}

// Two pages at once, or one reloaded: each follows the run whichever page
// started it and tells its end in the same sentence, with the time the tool
// measured; a read-back that one page downloaded the other offers.
TEST_F(PageInBrowser, EveryPageFollowsTheRun) {
    SimulatedDevice board;
    const PortMapping port = tool.connect(board);
    TempDir other_downloads;
    Browser other{other_downloads.path()};
    other.open(page.address());
    ASSERT_TRUE(other.wait_until([&] { return other.script("return $('baud').value;") == "19200"; }, 30s));
    const auto result_of = [](Browser& b) { return b.script("return $('result').className;").get<std::string>(); };
    choose_port(port);
    browser.type("file", HELLO_HEX);
    browser.click("flash");
    ASSERT_TRUE(browser.wait_until([&] { return result_of(browser) == "success"; }, RUN_LIMIT)) << log();
    ASSERT_TRUE(other.wait_until([&] { return result_of(other) == "success"; }, 30s)) << other.text_of("result");
    EXPECT_TRUE(browser.text_of("result").starts_with("Flashed and verified 9 pages in ")) << browser.text_of("result");
    EXPECT_EQ(other.text_of("result"), browser.text_of("result"));

    ASSERT_TRUE(run_ended());
    browser.click("readback");
    ASSERT_TRUE(browser.wait_until([&] { return std::filesystem::exists(downloads.file("readback.hex")); }, RUN_LIMIT));
    const std::string ready = "; readback.hex is ready to download.Download readback.hex";
    ASSERT_TRUE(other.wait_until([&] { return other.text_of("result").ends_with(ready); }, 30s))
        << other.text_of("result");
    EXPECT_TRUE(other.text_of("result").starts_with("Read back 54 pages in ")) << other.text_of("result");
    EXPECT_FALSE(std::filesystem::exists(other_downloads.file("readback.hex")));

    // Reloaded, a page tells the last run's end as the other page does.
    ASSERT_TRUE(run_ended());
    browser.open(page.address());
    ASSERT_TRUE(browser.wait_until([&] { return browser.text_of("result") == other.text_of("result"); }, 30s))
        << browser.text_of("result");
    browser.click("quit");
    EXPECT_EQ(page.wait_for_exit(60s), 0);
}

// A file rebuilt after it was chosen (make, between two flashes) is one the
// browser no longer reads: the page says so and what to do, starts no run,
// and gives the buttons back, instead of staying "under way" for ever.
TEST_F(PageInBrowser, AFileChangedSinceItWasChosen) {
    const std::string app = dir.write("app.hex", contents_of(HELLO_HEX));
    browser.type("file", app);
    ASSERT_TRUE(browser.wait_until([&] { return browser.text_of("file-name") == "app.hex"; }, 30s));
    std::this_thread::sleep_for(1100ms);  // a modification time of its own
    dir.write("app.hex", "; rebuilt\n" + contents_of(HELLO_HEX));
    browser.click("flash");
    ASSERT_TRUE(browser.wait_until([&] { return browser.script("return $('result').className;") == "failure"; }, 30s))
        << browser.text_of("result");
    EXPECT_TRUE(browser.text_of("result").starts_with("app.hex cannot be read again: it changed since it was chosen"))
        << browser.text_of("result");
    EXPECT_EQ(browser.script("return $('flash').disabled;"), false);
    EXPECT_EQ(page.events().body.find(R"("type":"text")"), std::string::npos) << "no run began";
    browser.click("quit");
    EXPECT_EQ(page.wait_for_exit(60s), 0);
}

// A file that names bytes in the bootloader's area, which no run writes:
// the page says so as soon as it is chosen, before any run, and says
// nothing of a file that names none there.
TEST_F(PageInBrowser, BytesForTheBootloadersAreaAreToldBeforeTheRun) {
    const std::string combined =
        dir.write("combined.hex", intel_hex({{0x0000, {0x00, 0xC0}}, {0x06C0, {0xF8, 0xCF, 0xFF, 0xFF}}}));
    const auto warning = [&] { return browser.text_of("file-warning"); };
    browser.type("file", combined);
    ASSERT_TRUE(browser.wait_until([&] { return !warning().empty(); }, 30s));
    EXPECT_TRUE(warning().starts_with("This file names 4 bytes from 06c0 on, in the bootloader's area")) << warning();
    EXPECT_NE(warning().find("never written, with Whole flash too"), std::string::npos) << warning();
    EXPECT_NE(warning().find("compare those bytes with the chip"), std::string::npos) << warning();
    EXPECT_EQ(page.events().body.find(R"("type":"text")"), std::string::npos) << "no run began";
    browser.clear("file");
    browser.type("file", HELLO_HEX);
    ASSERT_TRUE(browser.wait_until([&] { return browser.text_of("file-name") == "hello_uart.hex"; }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(warning(), "");
    browser.click("quit");
    EXPECT_EQ(page.wait_for_exit(60s), 0);
}

}  // namespace
}  // namespace vorla
