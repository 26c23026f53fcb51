#include "support/virtual_chip.hpp"

#include <signal.h>

#include <thread>

namespace vorla::testing {

namespace {

constexpr auto LOG_POLL = std::chrono::milliseconds(20);

}  // namespace

std::string bootloader_image(int baud_rate) {
    return std::string(FIRMWARE_DIR) + "/bootloader_" + std::to_string(baud_rate) + ".hex";
}

VirtualChip::VirtualChip(const std::string& flash_in)
    : process_({VIRTUAL_CHIP_PATH, "--flash-in", flash_in, "--flash-out", dir_.file("flash.bin"), "--log",
                dir_.file("chip.log")},
               dir_.file("stdout")) {}

void VirtualChip::reset() const { process_.signal(SIGUSR1); }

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
