#include "image/hex_loader.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "common/c_text.hpp"
#include "common/fatal.hpp"
#include "common/file_owner.hpp"

namespace vorla {

namespace {

enum HexRecordType : int {
    HEX_DATA = 0x00,
    HEX_END_OF_FILE = 0x01,
    HEX_EXTENDED_SEGMENT_ADDRESS = 0x02,
    HEX_EXTENDED_LINEAR_ADDRESS = 0x04,
};

// The bytes decoded from one line: length, address (high byte first), type,
// data, checksum.
struct HexRecord {
    std::array<std::uint8_t, 256> bytes{};
    int count = 0;
};

// Decoding state that lives for one file.
struct HexLoader {
    HexLoader(FlashImage& target, const UnsupportedRecordSink& sink) : image(target), unsupported(sink) {}

    FlashImage& image;
    const UnsupportedRecordSink& unsupported;
    std::uint32_t base_address = 0;  // from the last extended address record, added to every data address
    bool saw_record = false;         // a line began with ':'
    bool saw_end_record = false;
    HexContents contents;
};

constexpr int RECORD_HEADER = 4;  // length, address high, address low, type
constexpr int EXTENDED_ADDRESS_BYTES = 2;
constexpr int LINEAR_ADDRESS_SHIFT = 16;
constexpr int SEGMENT_ADDRESS_SHIFT = 4;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr const char* LENGTH_ERROR = "HEX RECORD Length Error!\n";
// Some Windows editors put a UTF-8 byte-order mark in front of the first line.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void fail_file(const char* format, const std::string& path) {
    throw Fatal(Stream::out, format_text(format, path.c_str()));
}

void copy_data_bytes(const HexRecord& record, HexLoader& loader) {
    const std::uint32_t address =
        loader.base_address + static_cast<std::uint32_t>(record.bytes[1] << 8 | record.bytes[2]);
    const int length = record.bytes[0];
    for (int i = 0; i < length; ++i) {
        const std::uint32_t target = address + static_cast<std::uint32_t>(i);
        if (target < IMAGE_SIZE) {
            loader.image[target] = record.bytes[RECORD_HEADER + i];
            loader.contents.addressed.set(target);
        } else if (!loader.contents.first_outside_image) {
            loader.contents.first_outside_image = target;
        }
    }
}

// A line cut short would flash part of the application without a word, or
// place it at the wrong address; refuse it like a checksum error.
void require_whole_record(const HexRecord& record, int least_data_bytes) {
    const int data_bytes = std::max<int>(record.bytes[0], least_data_bytes);
    if (record.count < RECORD_HEADER + data_bytes + 1) throw Fatal(Stream::out, LENGTH_ERROR);
}

// Any record may be damaged: a flipped bit in an address record moves every
// data record after it.
void require_checksum(const HexRecord& record) {
    unsigned sum = 0;
    for (int i = 0; i < record.count; ++i) sum += record.bytes[i];
    if (sum % 256 != 0) throw Fatal(Stream::out, "HEX RECORD Checksum Error!\n");
}

// Ignoring it would put data meant for elsewhere at the bottom of the flash.
void apply_extended_address(const HexRecord& record, int shift, HexLoader& loader) {
    loader.base_address = static_cast<std::uint32_t>(record.bytes[4] << 8 | record.bytes[5]) << shift;
}

int least_data_bytes(int type) {
    return type == HEX_EXTENDED_LINEAR_ADDRESS || type == HEX_EXTENDED_SEGMENT_ADDRESS ? EXTENDED_ADDRESS_BYTES : 0;
}

void apply_hex_record(int type, const HexRecord& record, HexLoader& loader) {
    require_whole_record(record, least_data_bytes(type));
    require_checksum(record);
    switch (type) {
        case HEX_DATA:
            copy_data_bytes(record, loader);
            break;
        case HEX_END_OF_FILE:
            loader.saw_end_record = true;
            break;
        case HEX_EXTENDED_SEGMENT_ADDRESS:
            apply_extended_address(record, SEGMENT_ADDRESS_SHIFT, loader);
            break;
        case HEX_EXTENDED_LINEAR_ADDRESS:
            apply_extended_address(record, LINEAR_ADDRESS_SHIFT, loader);
            break;
        default:
            loader.unsupported(type);
            break;
    }
}

// Decodes one line (without its line end) and applies the record.
void parse_hex_line(std::string_view line, HexLoader& loader) {
    // A NUL ends the text the way it ends a C string, also when it is the
    // second character of a pair.
    line = line.substr(0, line.find('\0'));
    if (line.empty() || line.front() != ':') return;
    HexRecord record;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const char second = i + 1 < line.size() ? line[i + 1] : '\0';
        const int value = hex_pair_value(line[i], second);
        if (value < 0) break;
        record.bytes[static_cast<std::size_t>(record.count++)] = static_cast<std::uint8_t>(value & 0xFF);
    }
    // A line that begins with ':' is a record, however broken; one cut before
    // its type byte may well be a data record, and flashing without it would
    // lose data.
    loader.saw_record = true;
    if (record.count < RECORD_HEADER) throw Fatal(Stream::out, LENGTH_ERROR);
    apply_hex_record(record.bytes[3], record, loader);
}

// Splits the byte stream into lines: LF, CR and CR LF each end a line, a line
// that reaches MAX_LINE_LENGTH is ended there and the rest starts the next one.
class LineSplitter {
public:
    explicit LineSplitter(HexLoader& loader) : loader_(loader) { line_.reserve(MAX_LINE_LENGTH); }

    void feed(const char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) take(bytes[i]);
    }
    void finish() { end_line(); }

private:
    void take(char c) {
        const bool ends_crlf = c == '\n' && after_cr_;
        after_cr_ = c == '\r';
        if (ends_crlf) return;
        if (c == '\r' || c == '\n') {
            end_line();
            return;
        }
        line_.push_back(c);
        if (line_.size() == MAX_LINE_LENGTH) end_line();
    }
    void end_line() {
        parse_hex_line(line_, loader_);
        line_.clear();
    }

    HexLoader& loader_;
    std::string line_;
    bool after_cr_ = false;
};

// Feeds the file's first bytes to `lines`, less a byte-order mark.
void feed_start_of_file(std::FILE* file, LineSplitter& lines) {
    std::array<char, BYTE_ORDER_MARK.size()> start{};
    const std::size_t got = std::fread(start.data(), 1, start.size(), file);
    if (std::string_view(start.data(), got) != BYTE_ORDER_MARK) lines.feed(start.data(), got);
}

}  // namespace

int hex_pair_value(char first, char second) {
    const char text[3] = {first, second, '\0'};
    const char* p = text;
    while (*p != '\0' && is_c_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (hex_digit_value(*p) < 0) return -1;
    int value = 0;
    for (; *p != '\0' && hex_digit_value(*p) >= 0; ++p) value = value * 16 + hex_digit_value(*p);
    return negative ? -value : value;
}

HexContents load_hex_file(const std::string& path, FlashImage& image, const UnsupportedRecordSink& unsupported) {
    // A directory opens as a stream on POSIX but is no file to flash.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) fail_file("Fatal: can't open file:%s\n", path);
    FileOwner file(std::fopen(path.c_str(), "rb"));
    if (!file) fail_file("Fatal: can't open file:%s\n", path);

    HexLoader loader(image, unsupported);
    LineSplitter lines(loader);
    feed_start_of_file(file.get(), lines);
    std::vector<char> chunk(READ_CHUNK);
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) lines.feed(chunk.data(), got);
    // Stopping at a read error would flash a silently shortened application.
    if (std::ferror(file.get())) fail_file("Fatal: can't read file:%s\n", path);
    lines.finish();
    if (!loader.saw_record) fail_file("Fatal: not an Intel HEX file:%s\n", path);
    // A file cut short at a line end would flash the part that arrived.
    if (!loader.saw_end_record) fail_file("Fatal: HEX file has no end record (cut short?):%s\n", path);
    return loader.contents;
}

}  // namespace vorla
