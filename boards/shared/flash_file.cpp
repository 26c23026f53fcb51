#include "flash_file.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <string_view>

namespace bootsim {
namespace {

// The word at address 0 of an erased part, stored low byte first: the jump
// that makes the reset vector enter the bootloader.
constexpr std::uint8_t BOOT_JUMP_LOW = 0x5F;
constexpr std::uint8_t BOOT_JUMP_HIGH = 0xC3;

constexpr std::uint8_t HEX_DATA = 0x00;
constexpr std::uint8_t HEX_END_OF_FILE = 0x01;
constexpr std::uint8_t HEX_EXTENDED_LINEAR_ADDRESS = 0x04;
// Byte count, two address bytes, record type and checksum.
constexpr std::size_t HEX_RECORD_OVERHEAD = 5;

// Stand-in for the bootloader's code: (address * 7 + 3) & 0x7F. It never
// produces 0xFF, so every byte of the area reads as programmed, and it varies
// from byte to byte, so a read from the wrong address shows.
std::uint8_t bootloader_byte(std::size_t address) { return static_cast<std::uint8_t>((address * 7 + 3) & 0x7F); }

Flash erased_flash() {
    Flash flash;
    flash.fill(ERASED_BYTE);
    return flash;
}

bool names_hex_file(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".hex";
}

std::ifstream open_input(const std::filesystem::path& file, std::ios::openmode mode) {
    std::ifstream in(file, mode);
    if (!in) {
        throw BadInput("cannot open " + file.string());
    }
    return in;
}

struct HexRecord {
    std::uint8_t type;
    std::uint16_t offset;
    Bytes data;
};

std::optional<Bytes> decode_hex_digits(std::string_view digits) {
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    for (std::size_t at = 0; at < digits.size(); at += 2) {
        std::uint8_t value = 0;
        const char* pair_end = digits.data() + at + 2;
        const auto [end, error] = std::from_chars(digits.data() + at, pair_end, value, 16);
        if (error != std::errc{} || end != pair_end) {
            return std::nullopt;
        }
        bytes.push_back(value);
    }
    return bytes;
}

HexRecord parse_hex_record(std::string_view line, const std::string& where) {
    if (line.front() != ':') {
        throw BadInput(where + ": not an Intel HEX record");
    }
    const std::optional<Bytes> bytes = decode_hex_digits(line.substr(1));
    if (!bytes || bytes->size() < HEX_RECORD_OVERHEAD || bytes->size() != HEX_RECORD_OVERHEAD + bytes->front()) {
        throw BadInput(where + ": malformed Intel HEX record");
    }
    if (std::accumulate(bytes->begin(), bytes->end(), 0U) % 256 != 0) {
        throw BadInput(where + ": bad Intel HEX checksum");
    }
    return HexRecord{
        .type = (*bytes)[3],
        .offset = static_cast<std::uint16_t>((*bytes)[1] << 8 | (*bytes)[2]),
        .data = Bytes(bytes->begin() + 4, bytes->end() - 1),
    };
}

void place_in_flash(Flash& flash, std::uint32_t address, const Bytes& data) {
    for (const std::uint8_t byte : data) {
        if (address < FLASH_SIZE) {
            flash[address] = byte;
        }
        ++address;
    }
}

std::uint32_t extended_linear_base(const HexRecord& record, const std::string& where) {
    if (record.data.size() != 2) {
        throw BadInput(where + ": extended address record needs two data bytes");
    }
    return static_cast<std::uint32_t>(record.data[0] << 8 | record.data[1]) << 16;
}

std::string_view trim_trailing_space(std::string_view line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
        line.remove_suffix(1);
    }
    return line;
}

Flash load_hex_flash(const std::filesystem::path& file) {
    std::ifstream in = open_input(file, std::ios::in);
    Flash flash = erased_flash();
    std::uint32_t base = 0;
    std::string line;
    for (int line_number = 1; std::getline(in, line); ++line_number) {
        const std::string_view text = trim_trailing_space(line);
        if (text.empty()) {
            continue;
        }
        const std::string where = file.string() + ":" + std::to_string(line_number);
        const HexRecord record = parse_hex_record(text, where);
        switch (record.type) {
            case HEX_DATA:
                place_in_flash(flash, base + record.offset, record.data);
                break;
            case HEX_EXTENDED_LINEAR_ADDRESS:
                base = extended_linear_base(record, where);
                break;
            case HEX_END_OF_FILE:
                return flash;
            default:
                // Segment and start addresses mean nothing to a 2 KiB part.
                break;
        }
    }
    return flash;
}

Flash load_binary_flash(const std::filesystem::path& file) {
    std::ifstream in = open_input(file, std::ios::in | std::ios::binary);
    const Bytes content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (content.size() > FLASH_SIZE) {
        throw BadInput(file.string() + ": larger than the " + std::to_string(FLASH_SIZE) + " byte flash");
    }
    Flash flash = erased_flash();
    std::ranges::copy(content, flash.begin());
    return flash;
}

}  // namespace

Flash default_flash() {
    Flash flash = erased_flash();
    flash[0] = BOOT_JUMP_LOW;
    flash[1] = BOOT_JUMP_HIGH;
    for (std::size_t address = BOOTLOADER_START; address < FLASH_SIZE; ++address) {
        flash[address] = bootloader_byte(address);
    }
    return flash;
}

Flash load_flash(const std::filesystem::path& file) {
    return names_hex_file(file) ? load_hex_flash(file) : load_binary_flash(file);
}

void save_flash(const std::filesystem::path& file, const Flash& flash) {
    std::ofstream out(file, std::ios::out | std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace bootsim
