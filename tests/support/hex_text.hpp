#pragma once
// Intel HEX text for test fixtures, and srec_cat as an independent reader.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorla::testing {

// Data records (16 bytes each at most) for the chunks, then the end record.
std::string intel_hex(const std::map<int, std::vector<std::uint8_t>>& chunks);

// The file as srec_cat reads it, over 0x0000..0x07FF with gaps as 0xFF.
std::vector<std::uint8_t> flash_of_hex_file(const std::string& path);

}  // namespace vorla::testing
