#include "support/simulated_device.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace vorla::testing {

namespace {

std::vector<std::string> device_arguments(const TempDir& dir, const std::vector<std::string>& options) {
    std::vector<std::string> arguments{BOOTLOADER_SIM_PATH, "--log", dir.file("frames.log"), "--flash-out",
                                       dir.file("flash.bin")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

}  // namespace

SimulatedDevice::SimulatedDevice(std::vector<std::string> options)
    : process_(device_arguments(dir_, options), dir_.file("stdout")) {}

Flash SimulatedDevice::stop() {
    process_.stop();
    return read_flash_file(dir_.file("flash.bin"));
}

bool SimulatedDevice::has_exited() { return process_.has_exited(); }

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

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

Flash read_flash_file(const std::string& path) {
    const std::string text = read_file(path);
    return Flash(text.begin(), text.end());
}

void write_flash_file(const std::string& path, const Flash& flash) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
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
