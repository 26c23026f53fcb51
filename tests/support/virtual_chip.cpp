#include "support/virtual_chip.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace vorla::testing {

namespace {

constexpr auto LOG_POLL = std::chrono::milliseconds(20);
const std::string RULE_BROKEN = "rule broken: ";

}  // namespace

std::string bootloader_image(int baud_rate) {
    return std::string(FIRMWARE_DIR) + "/bootloader_" + std::to_string(baud_rate) + ".hex";
}

namespace {

std::vector<std::string> chip_arguments(const std::string& flash_in, const TempDir& dir,
                                        const std::vector<std::string>& options, const BoardWiring& wiring) {
    std::vector<std::string> arguments{
        VIRTUAL_CHIP_PATH, "--flash-in", flash_in, "--flash-out", dir.file("flash.bin"), "--log", dir.file("chip.log")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    if (wiring.modem_lines)
        arguments.insert(arguments.end(), {"--modem-socket", dir.file("modem"), "--auto-reset", wiring.auto_reset});
    return arguments;
}

}  // namespace

VirtualChip::VirtualChip(const std::string& flash_in, const std::vector<std::string>& options,
                         const BoardWiring& wiring)
    : wiring_(wiring), process_(chip_arguments(flash_in, dir_, options, wiring), dir_.file("stdout")) {}

VirtualChip::~VirtualChip() {
    if (rules_judged_by_test_) return;
    std::string broken;
    for (const std::string& rule : broken_rules()) broken += "  " + rule + "\n";
    EXPECT_EQ(broken, "") << "the code on the virtual chip broke rules of the datasheet";
}

std::vector<std::string> VirtualChip::broken_rules() const {
    std::vector<std::string> rules;
    std::istringstream log(log_text());
    for (std::string line; std::getline(log, line);)
        if (line.starts_with(RULE_BROKEN)) rules.push_back(line.substr(RULE_BROKEN.size()));
    return rules;
}

std::vector<std::string> VirtualChip::modem_environment() const {
    if (!wiring_.modem_lines) return {};
    return {"LD_PRELOAD=" MODEM_LINES_LIBRARY, "VCHIP_MODEM_PTY=" + terminal(),
            "VCHIP_MODEM_SOCKET=" + dir_.file("modem")};
}

void VirtualChip::reset() const { process_.signal(SIGUSR1); }

void VirtualChip::power_on() const { process_.signal(SIGUSR2); }

void VirtualChip::pause_process() const { process_.signal(SIGSTOP); }

void VirtualChip::resume_process() const { process_.signal(SIGCONT); }

Flash VirtualChip::stop() {
    process_.stop();
    return read_flash_file(dir_.file("flash.bin"));
}

std::string VirtualChip::log_text() const { return read_file(dir_.file("chip.log")); }

bool VirtualChip::await_log(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (log_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(LOG_POLL);
    }
    return true;
}

}  // namespace vorla::testing
