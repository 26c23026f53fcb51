// What a flash through the page costs beside the same flash from the
// console: the sample application at 115200 Bd on the paced simulated
// device, the two taking turns in one run. The page's run is timed from the
// request that starts it to the event that ends it, as the browser sees it;
// the console's from start to exit. Prints the figures and the goal (at most
// 5 % more); a program, not a test.
//
// Usage: page_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/page_process.hpp"
#include "support/simulated_device.hpp"
#include "support/tool_under_test.hpp"

namespace vorla::bench {

namespace {

using namespace vorla::testing;
using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_RUNS = 5;
constexpr const char* RATE = "115200";
constexpr double GOAL = 0.05;
constexpr auto POLL = std::chrono::milliseconds(5);
const std::string SAMPLE_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string contents_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double console_flash() {
    SimulatedDevice device({"--program-ms", "9"});
    const PortMapping port = ToolUnderTest::instance().connect(device);
    const auto start = Clock::now();
    const ProcessResult result = ToolUnderTest::instance().run({port.argument(), std::string("-b") + RATE, SAMPLE_HEX});
    const double seconds = seconds_since(start);
    if (result.status != 0) throw std::runtime_error("console flash failed: " + result.out + result.err);
    return seconds;
}

double page_flash(const PageProcess& page, const std::string& hex) {
    SimulatedDevice device({"--program-ms", "9"});
    const PortMapping port = ToolUnderTest::instance().connect(device);
    std::string port_text = port.argument().substr(2);
    std::string encoded;
    for (const char c : port_text) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    const std::string before = page.events().body;
    const std::size_t first = before.find("\"next\":");
    const int since = std::atoi(before.c_str() + first + 7);
    const auto start = Clock::now();
    const HttpAnswer started =
        page.post("/run?job=flash&port=" + encoded + "&baud=" + RATE + "&name=hello_uart.hex", hex);
    if (started.status != 200) throw std::runtime_error("the page refused the flash");
    for (;;) {
        const std::string events = page.events(since).body;
        if (events.find("\"type\":\"end\"") != std::string::npos) {
            const double seconds = seconds_since(start);
            if (events.find("Verify Ok.") == std::string::npos)
                throw std::runtime_error("page flash failed: " + events);
            return seconds;
        }
        std::this_thread::sleep_for(POLL);
    }
}

}  // namespace

int run(int runs) {
    const std::string hex = contents_of(SAMPLE_HEX);
    PageProcess page;
    std::vector<double> console, through_page;
    for (int i = 0; i < runs; ++i) {
        console.push_back(console_flash());
        through_page.push_back(page_flash(page, hex));
    }
    page.quit();
    const double c = median(console);
    const double p = median(through_page);
    std::printf("flash of the sample at %s Bd, median of %d runs each, taking turns\n", RATE, runs);
    std::printf("  console: %.3f s (program start to exit)\n", c);
    std::printf("  page:    %.3f s (request to the run's end event)\n", p);
    std::printf("  page costs %+.1f %% (goal: at most %+.0f %%) %s\n", 100 * (p - c) / c, 100 * GOAL,
                p <= c * (1 + GOAL) ? "met" : "NOT met");
    return 0;
}

}  // namespace vorla::bench

int main(int argc, char** argv) {
    int runs = vorla::bench::DEFAULT_RUNS;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));
    try {
        return vorla::bench::run(runs);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "page_bench: %s\n", failure.what());
        return 1;
    }
}
