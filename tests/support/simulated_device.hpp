#pragma once
// The simulated bootloader device as a child process on its own
// pseudo-terminal, with its frame log and its final flash.
#include <cstdint>
#include <string>
#include <vector>

#include "support/device_process.hpp"
#include "support/temp_dir.hpp"

namespace vorla::testing {

using Flash = std::vector<std::uint8_t>;

class SimulatedDevice {
public:
    // `options` are the device's own (--silent, --flash-in FILE, ...).
    explicit SimulatedDevice(std::vector<std::string> options = {});

    const std::string& terminal() const { return process_.terminal(); }

    // Ends the device (it writes its flash) and returns the flash.
    Flash stop();
    // True once the device has ended by itself (after a hang-up fault).
    bool has_exited();
    // The frame log so far, one entry per line.
    std::vector<std::string> log() const;
    std::string log_text() const;

private:
    TempDir dir_;
    DeviceProcess process_;
};

// How often `part` stands in `text` (a frame log, say), overlaps counted.
int count_of(const std::string& text, const std::string& part);

// A whole file as bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

Flash read_flash_file(const std::string& path);
void write_flash_file(const std::string& path, const Flash& flash);

// "frame 62 78 02 20 00 de -> ok" and friends, built from bytes.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace vorla::testing
