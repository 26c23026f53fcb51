#include "image/hex_writer.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "common/fatal.hpp"
#include "common/output_file.hpp"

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

std::string partial_note(const std::string& path, const std::string& partial) {
    return format_text("%s was left as it was; what was read is in %s\n", path.c_str(), partial.c_str());
}

ReadBackResult read_back_to_hex(BootLink& link, FlashImage& image, FlashRange range, const std::string& path) {
    std::fputs("Reading...\n", link.console.err_in_order());
    OutputFile file(path);
    if (!file.is_open()) throw Fatal(Stream::out, format_text("Fatal: can't create file:%s\n", path.c_str()));
    const std::string partial = path + PARTIAL_SUFFIX;
    bool written = std::fputs(FIRST_LINE, file.stream()) >= 0;
    ReadBackResult result;
    try {
        // Flushed page by page so that a full disk stops the read at once
        // rather than after every page of the range.
        for (int address = range.start; written && address < range.end; address += PAGE_SIZE) {
            std::fprintf(link.console.out, "%04x\r", address);
            std::fflush(link.console.out);
            // Only bytes the device sent may reach the file.
            std::fill_n(image.begin() + address, PAGE_SIZE, ERASED_BYTE);
            const std::span<std::uint8_t, PAGE_SIZE> page(image.data() + address, PAGE_SIZE);
            if (read_page(link, address, page) < PAGE_SIZE) {
                std::fputs(READ_TIMEOUT_LINE, link.console.out);
                ++result.unread_pages;
            }
            written = write_hex_records(file.stream(), image, address, PAGE_SIZE) && std::fflush(file.stream()) == 0;
        }
    } catch (const Fatal& lost) {
        // The port went away: keep what was read, and say where.
        if (!file.is_replacement()) throw;
        std::fputs(LAST_LINE, file.stream());
        if (!file.finish_as(partial)) throw;
        throw Fatal(lost.stream, lost.what() + partial_note(path, partial), lost.status);
    }
    if (!written) fail_write(path);
    written = std::fputs(LAST_LINE, file.stream()) >= 0;
    if (result.unread_pages > 0 && file.is_replacement()) result.partial = partial;
    // A full disk often shows only when the buffered data is flushed at close.
    if (!written || !file.finish_as(result.partial.value_or(path))) fail_write(result.partial.value_or(path));
    return result;
}

}  // namespace vorla
