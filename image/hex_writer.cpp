#include "image/hex_writer.hpp"

#include <array>
#include <memory>

#include "common/fatal.hpp"
#include "common/file_owner.hpp"

namespace vorla {

namespace {

constexpr const char* FIRST_LINE = ":020000040000FA\n";
constexpr const char* LAST_LINE = ":00000001FF\n";
constexpr int RECORD_BYTES = 4 + HEX_RECORD_DATA + 1;  // length, address, type, data, checksum

std::array<std::uint8_t, RECORD_BYTES> data_record(const FlashImage& image, int address) {
    std::array<std::uint8_t, RECORD_BYTES> record{};
    record[0] = HEX_RECORD_DATA;
    record[1] = static_cast<std::uint8_t>(address >> 8);
    record[2] = static_cast<std::uint8_t>(address & 0xFF);
    record[3] = 0x00;
    unsigned sum = record[0] + record[1] + record[2] + record[3];
    for (int i = 0; i < HEX_RECORD_DATA; ++i) {
        record[4 + i] = image[address + i];
        sum += image[address + i];
    }
    record[RECORD_BYTES - 1] = static_cast<std::uint8_t>((0x100 - sum % 0x100) % 0x100);
    return record;
}

bool write_record(std::FILE* file, const std::array<std::uint8_t, RECORD_BYTES>& record) {
    char line[1 + 2 * RECORD_BYTES + 2];
    int length = std::snprintf(line, sizeof line, ":");
    for (const std::uint8_t byte : record) length += std::snprintf(line + length, sizeof line - length, "%02X", byte);
    line[length++] = '\n';
    return std::fwrite(line, 1, static_cast<std::size_t>(length), file) == static_cast<std::size_t>(length);
}

[[noreturn]] void fail_write(const std::string& path) {
    throw Fatal(Stream::out, format_text("Fatal: can't write file:%s\n", path.c_str()));
}

}  // namespace

bool write_hex_records(std::FILE* file, const FlashImage& image, int address, int count) {
    for (int offset = 0; offset < count; offset += HEX_RECORD_DATA) {
        if (is_blank(image, address + offset, HEX_RECORD_DATA)) continue;
        if (!write_record(file, data_record(image, address + offset))) return false;
    }
    return true;
}

int read_back_to_hex(BootLink& link, FlashImage& image, FlashRange range, const std::string& path) {
    std::fputs("Reading...\n", link.console.err);
    FileOwner file(std::fopen(path.c_str(), "wb"));
    if (!file) throw Fatal(Stream::out, format_text("Fatal: can't create file:%s\n", path.c_str()));
    bool written = std::fputs(FIRST_LINE, file.get()) >= 0;
    int unread_pages = 0;
    for (int address = range.start; address < range.end; address += PAGE_SIZE) {
        std::fprintf(link.console.out, "%04x\r", address);
        std::fflush(link.console.out);
        if (read_page(link, address, image.data() + address) < 0) ++unread_pages;
        written = written && write_hex_records(file.get(), image, address, PAGE_SIZE);
    }
    written = written && std::fputs(LAST_LINE, file.get()) >= 0;
    // A full disk often shows only when the buffered data is flushed at close.
    written = std::fclose(file.release()) == 0 && written;
    if (!written) fail_write(path);
    return unread_pages;
}

}  // namespace vorla
