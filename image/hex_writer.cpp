/*
 * Turns a range of the flash image into Intel HEX text in 16-byte steps: a chunk that is not all
 * erased becomes a checksummed binary record, then a line of uppercase hex digits.
 */
#include "image/hex_writer.hpp"

#include <array>
#include <cstdint>

namespace vorla {

namespace {

constexpr int RECORD_DATA = 16;
constexpr int RECORD_BYTES = 4 + RECORD_DATA + 1;  // length, address, type, data, checksum
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

std::array<std::uint8_t, RECORD_BYTES> data_record(const FlashImage& image, int address) {
    std::array<std::uint8_t, RECORD_BYTES> record{};
    record[0] = RECORD_DATA;
    // The record holds 16 address bits; higher bits would be dropped here.
    record[1] = static_cast<std::uint8_t>(address >> 8);
    record[2] = static_cast<std::uint8_t>(address & 0xFF);
    record[3] = 0x00;
    unsigned sum = record[0] + record[1] + record[2] + record[3];
    for (int i = 0; i < RECORD_DATA; ++i) {
        record[4 + i] = image[address + i];
        sum += image[address + i];
    }
    // Makes all bytes of the record add up to 0 modulo 256, as the loader demands: a sum of 0x2F1
    // gives 0x0F.
    record[RECORD_BYTES - 1] = static_cast<std::uint8_t>((0x100 - sum % 0x100) % 0x100);
    return record;
}

void append_line(std::string& text, const std::array<std::uint8_t, RECORD_BYTES>& record) {
    text.push_back(':');
    for (const std::uint8_t byte : record) {
        text.push_back(HEX_DIGITS[byte >> 4]);
        text.push_back(HEX_DIGITS[byte & 0x0F]);
    }
    text.push_back('\n');
}

}  // namespace

std::string hex_data_records(const FlashImage& image, int address, int count) {
    std::string text;
    // A count that is no multiple of 16 is rounded up: 20 reads 32 bytes, which must still lie
    // inside the image.
    for (int offset = 0; offset < count; offset += RECORD_DATA) {
        if (is_blank(image, address + offset, RECORD_DATA)) continue;
        append_line(text, data_record(image, address + offset));
    }
    return text;
}

}  // namespace vorla
