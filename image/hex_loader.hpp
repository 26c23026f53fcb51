#pragma once
// Intel HEX input: data records in the first 64 KiB land in the flash image.
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/console.hpp"
#include "image/flash_image.hpp"

namespace vorla {

constexpr std::size_t MAX_LINE_LENGTH = 255;

enum HexRecordType : int {
    HEX_DATA = 0x00,
    HEX_END_OF_FILE = 0x01,
    HEX_EXTENDED_LINEAR_ADDRESS = 0x04,
};

// The bytes decoded from one line: length, address (high byte first), type,
// data, checksum.
struct HexRecord {
    std::array<std::uint8_t, 256> bytes{};
    int count = 0;
};

// The image addresses that some data record wrote, whatever the byte.
using AddressedBytes = std::bitset<IMAGE_SIZE>;

// Decoding state that lives for one file.
struct HexLoader {
    HexLoader(FlashImage& target, const Console& streams) : image(target), console(streams) {}

    FlashImage& image;
    const Console& console;
    std::uint32_t extended_address = 0;  // upper 16 bits, already shifted
    std::optional<std::uint32_t> first_outside_image;  // reported once per file
    bool saw_record = false;   // a line began with ':' and held hex digits
    bool placed_data = false;  // a data byte landed in the image
    AddressedBytes addressed;
};

// Reads the whole file into the image and returns the addresses its data
// records wrote. Throws Fatal when the file cannot be opened or read, holds a
// bad or truncated data record, a truncated extended address, or no record at
// all (an ELF file, a raw binary, an empty file: flashing it would overwrite
// page 0 of the application on the chip with nothing but the bootloader
// jump). A file of records none of which lands in the flash only gets a
// warning.
AddressedBytes load_hex_file(const std::string& path, FlashImage& image, const Console& console);

// Decodes one line (without its line end) and applies the record.
void parse_hex_line(std::string_view line, HexLoader& loader);

// The pair converted like "%x" on a two-character string: leading white space
// and a sign are accepted, conversion stops at the first non-digit; -1 when
// nothing converts. `second` is '\0' when the line ends after `first`.
int hex_pair_value(char first, char second);

void apply_hex_record(int type, const HexRecord& record, HexLoader& loader);

}  // namespace vorla
