#include "support/hex_text.hpp"

#include <cstdio>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"

namespace vorla::testing {

namespace {

constexpr std::size_t BYTES_PER_RECORD = 16;

std::string record(int address, const std::uint8_t* data, std::size_t count) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address & 0xFF), 0x00};
    bytes.insert(bytes.end(), data, data + count);
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
    std::string line = ":";
    char pair[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    return line + "\n";
}

}  // namespace

std::string intel_hex(const std::map<int, std::vector<std::uint8_t>>& chunks) {
    std::string text;
    for (const auto& [address, data] : chunks) {
        for (std::size_t offset = 0; offset < data.size(); offset += BYTES_PER_RECORD)
            text += record(address + static_cast<int>(offset), data.data() + offset,
                           std::min(BYTES_PER_RECORD, data.size() - offset));
    }
    return text + ":00000001FF\n";
}

std::vector<std::uint8_t> flash_of_hex_file(const std::string& path) {
    TempDir dir;
    const std::string binary = dir.file("flash.bin");
    run_or_fail({"srec_cat", path, "-intel", "-fill", "0xFF", "0", "0x800", "-o", binary, "-binary"});
    return read_flash_file(binary);
}

}  // namespace vorla::testing
