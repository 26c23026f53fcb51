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
#include "common/input_file.hpp"
#include "common/interrupt.hpp"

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
    std::array<std::uint8_t, MAX_RECORD_BYTES> bytes{};
    int count = 0;
};

// Where a line came from: its physical line (counted from 1), and whether it
// is the rest of a line cut at MAX_LINE_LENGTH, after a part that began with
// ':' or after one that did not.
struct LineOrigin {
    int number = 1;
    enum class Part { whole, after_record, after_text } part = Part::whole;
};

// Decoding state that lives for one file.
struct HexLoader {
    HexLoader(const std::string& file, FlashImage& target, const UnsupportedRecordSink& sink)
        : path(file), image(target), unsupported(sink) {}

    const std::string& path;
    FlashImage& image;
    const UnsupportedRecordSink& unsupported;
    std::uint64_t base_address = 0;  // from the last extended address record, added to every data address
    bool saw_record = false;         // a line began with ':'
    bool saw_end_record = false;
    // A record behind other text, or a control byte, met before any line
    // began with ':': in a file that is no HEX file at all (a binary holding
    // the byte ':') that is said instead; otherwise it is refused when the
    // first record comes.
    std::optional<Fatal> early_fault;
    std::string_view line;  // the line being decoded, for the location of its faults
    LineOrigin origin;
    HexContents contents;
};

constexpr int RECORD_HEADER = 4;  // length, address high, address low, type
constexpr int EXTENDED_ADDRESS_BYTES = 2;
constexpr int LINEAR_ADDRESS_SHIFT = 16;
constexpr int SEGMENT_ADDRESS_SHIFT = 4;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// The line's text in the location is cut here: a whole 16-byte record fits.
constexpr std::size_t SHOWN_LINE_LENGTH = 60;
// Some Windows editors put a UTF-8 byte-order mark in front of the first line.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void fail_file(FailureKind kind, const std::string& path) {
    Failure failure{kind};
    failure.file = path;
    throw Fatal(failure);
}

// The line as a C string literal would show it, cut to SHOWN_LINE_LENGTH
// characters: a tab or a stray byte before the ':' must be seen.
std::string shown_line(std::string_view line) {
    std::string shown;
    for (const char c : line.substr(0, SHOWN_LINE_LENGTH)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            shown += "\\t";
        } else if (c == '"' || c == '\\') {
            shown += {'\\', c};
        } else if (byte < 0x20 || byte >= 0x7F) {
            shown += format_text("\\x%02X", byte);
        } else {
            shown += c;
        }
    }
    return line.size() > SHOWN_LINE_LENGTH ? shown + "..." : shown;
}

// The record fault `kind`, located at the loader's current line.
Fatal record_fault(const HexLoader& loader, FailureKind kind) {
    Failure failure{kind};
    failure.file = loader.path;
    failure.line = loader.origin.number;
    failure.text = shown_line(loader.line);
    return Fatal(failure);
}

void copy_data_bytes(const HexRecord& record, HexLoader& loader) {
    const std::uint64_t address = loader.base_address + (record.bytes[1] << 8 | record.bytes[2]);
    const int length = record.bytes[0];
    for (int i = 0; i < length; ++i) {
        const std::uint64_t target = address + static_cast<std::uint64_t>(i);
        if (target < IMAGE_SIZE) {
            loader.image[target] = record.bytes[RECORD_HEADER + i];
            loader.contents.addressed.set(target);
        } else if (!loader.contents.first_outside_image) {
            loader.contents.first_outside_image = target;
        }
    }
}

// The bytes a record of this type has: its length byte's data, or the least
// its type needs, whichever is more; header and checksum included.
int record_size(const HexRecord& record, int type) {
    const int least_data_bytes =
        type == HEX_EXTENDED_LINEAR_ADDRESS || type == HEX_EXTENDED_SEGMENT_ADDRESS ? EXTENDED_ADDRESS_BYTES : 0;
    return RECORD_HEADER + std::max<int>(record.bytes[0], least_data_bytes) + 1;
}

// A line cut short would flash part of the application without a word, or
// place it at the wrong address; refuse it like a checksum error. Anything
// after the checksum on the same line is no part of the record.
void require_whole_record(const HexRecord& record, int type, const HexLoader& loader) {
    const int size = record_size(record, type);
    if (record.count < size) throw record_fault(loader, FailureKind::hex_record_length);
    if (loader.line.size() > 1 + 2 * static_cast<std::size_t>(size))
        throw record_fault(loader, FailureKind::hex_text_after_record);
}

// Any record may be damaged: a flipped bit in an address record moves every
// data record after it.
void require_checksum(const HexRecord& record, const HexLoader& loader) {
    unsigned sum = 0;
    for (int i = 0; i < record.count; ++i) sum += record.bytes[i];
    if (sum % 256 != 0) throw record_fault(loader, FailureKind::hex_record_checksum);
}

// Ignoring it would put data meant for elsewhere at the bottom of the flash.
void apply_extended_address(const HexRecord& record, int shift, HexLoader& loader) {
    loader.base_address = static_cast<std::uint64_t>(record.bytes[4] << 8 | record.bytes[5]) << shift;
}

void apply_hex_record(int type, const HexRecord& record, HexLoader& loader) {
    require_whole_record(record, type, loader);
    require_checksum(record, loader);
    if (loader.saw_end_record) throw record_fault(loader, FailureKind::hex_record_after_end);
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

// A line the loader cannot take whole: text before its record, a control
// byte. Before the first record it may be no HEX file at all but a binary,
// which the end of the file tells; see HexLoader::early_fault.
void note_early_fault(HexLoader& loader, FailureKind message) {
    if (loader.saw_record) throw record_fault(loader, message);
    if (!loader.early_fault) loader.early_fault = record_fault(loader, message);
}

bool is_control_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// DOS tools and XMODEM pad the end of a file with Ctrl+Z; after the end
// record, where no record counts, that is no fault.
constexpr char END_OF_FILE_PADDING = '\x1A';

bool is_unexpected_byte(char c, const HexLoader& loader) {
    return is_control_byte(c) && !(loader.saw_end_record && c == END_OF_FILE_PADDING);
}

// Decodes one line (without its line end) and applies the record.
void parse_hex_line(std::string_view line, LineOrigin origin, HexLoader& loader) {
    loader.line = line;
    loader.origin = origin;
    if (origin.part == LineOrigin::Part::after_record) {
        if (!line.empty()) throw record_fault(loader, FailureKind::hex_text_after_record);
        return;
    }
    if (std::any_of(line.begin(), line.end(), [&](char c) { return is_unexpected_byte(c, loader); })) {
        note_early_fault(loader, FailureKind::hex_control_byte);
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // blank lines, comments
    if (colon != 0 || origin.part == LineOrigin::Part::after_text) {
        note_early_fault(loader, FailureKind::hex_text_before_record);
        return;
    }
    if (loader.early_fault) throw *loader.early_fault;
    // A line that begins with ':' is a record, however broken; one cut before
    // its type byte may well be a data record, and flashing without it would
    // lose data.
    loader.saw_record = true;
    HexRecord record;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const char second = i + 1 < line.size() ? line[i + 1] : '\0';
        const int value = hex_pair_value(line[i], second);
        if (value < 0) break;
        record.bytes[static_cast<std::size_t>(record.count++)] = static_cast<std::uint8_t>(value & 0xFF);
    }
    if (record.count < RECORD_HEADER) throw record_fault(loader, FailureKind::hex_record_length);
    // What stands after the record's last pair is text after its checksum.
    const std::string_view record_text =
        line.substr(1, 2 * static_cast<std::size_t>(record_size(record, record.bytes[3])));
    if (!std::all_of(record_text.begin(), record_text.end(), [](char c) { return hex_digit_value(c) >= 0; }))
        throw record_fault(loader, FailureKind::hex_not_hex_digit);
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
            ++origin_.number;
            origin_.part = LineOrigin::Part::whole;
            return;
        }
        line_.push_back(c);
        if (line_.size() < MAX_LINE_LENGTH) return;
        const bool record = line_.front() == ':' && origin_.part == LineOrigin::Part::whole;
        end_line();
        if (origin_.part == LineOrigin::Part::whole)
            origin_.part = record ? LineOrigin::Part::after_record : LineOrigin::Part::after_text;
    }
    void end_line() {
        parse_hex_line(line_, origin_, loader_);
        line_.clear();
    }

    HexLoader& loader_;
    std::string line_;
    LineOrigin origin_;
    bool after_cr_ = false;
};

// The stream a HEX file is read from; standard input is not closed with it
// (the monitor may still read it).
struct InputFile {
    FileOwner owned;
    std::FILE* stream = nullptr;
};

// A device would be read for ever (/dev/zero, a terminal) or is a board's
// port; asked by name first, so that not even its open touches it.
InputFile open_input(const std::string& path) {
    constexpr FailureKind DEVICE = FailureKind::file_is_a_device;
    if (path == STANDARD_INPUT_NAME) {
        std::FILE* input = standard_input_as_bytes();
        if (reads_a_character_device(input)) fail_file(DEVICE, path);
        return {nullptr, input};
    }
    // A directory opens as a stream on POSIX but is no file to flash.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) fail_file(FailureKind::file_not_opened, path);
    if (names_a_character_device(path)) fail_file(DEVICE, path);
    FileOwner file(std::fopen(path.c_str(), "rb"));
    if (!file) fail_file(FailureKind::file_not_opened, path);
    if (reads_a_character_device(file.get())) fail_file(DEVICE, path);
    std::FILE* stream = file.get();
    return {std::move(file), stream};
}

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
    const InputFile input = open_input(path);
    std::FILE* file = input.stream;
    HexLoader loader(path, image, unsupported);
    LineSplitter lines(loader);
    feed_start_of_file(file, lines);
    std::vector<char> chunk(READ_CHUNK);
    std::size_t got = 0;
    // An input that goes on (a pipe from /dev/zero) must still answer
    // Ctrl+C; one that ended is done, and the run answers at its next step.
    // A read a signal cut short fails as a read error, which the run turns
    // into the interruption.
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        lines.feed(chunk.data(), got);
        if (std::feof(file) || std::ferror(file)) break;
        throw_if_interrupted();
    }
    // Stopping at a read error would flash a silently shortened application.
    if (std::ferror(file)) fail_file(FailureKind::file_not_read, path);
    lines.finish();
    if (!loader.saw_record) fail_file(FailureKind::not_a_hex_file, path);
    // A file cut short at a line end would flash the part that arrived.
    if (!loader.saw_end_record) fail_file(FailureKind::hex_end_record_missing, path);
    return loader.contents;
}

}  // namespace vorla
