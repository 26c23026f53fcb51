#pragma once
// The virtual chip (an ATtiny2313 on libsimavr running the real bootloader
// firmware) as a child process on its own pseudo-terminal, with its log and
// its final flash.
#include <chrono>
#include <string>
#include <vector>

#include "support/device_process.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"

namespace vorla::testing {

// The firmware's image (the jump at word 0 and the bootloader) for one rate.
std::string bootloader_image(int baud_rate);

class VirtualChip {
public:
    // `flash_in`: the bootloader image alone, or a whole flash (.hex or raw);
    // `options`: the chip's own (--high-fuse HEX, --line-fault KIND, ...).
    explicit VirtualChip(const std::string& flash_in, const std::vector<std::string>& options = {});

    const std::string& terminal() const { return process_.terminal(); }
    // An external reset: the firmware starts again, the flash stays.
    void reset() const;
    // Ends the chip and returns its flash.
    Flash stop();
    std::string log_text() const;
    // Waits until the log holds `text`; false if it did not within `limit`.
    bool await_log(const std::string& text, std::chrono::milliseconds limit) const;

private:
    TempDir dir_;
    DeviceProcess process_;
};

}  // namespace vorla::testing
