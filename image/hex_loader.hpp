#pragma once
// Intel HEX input: data records whose address (extended address plus offset)
// lies inside the flash land in the flash image.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "image/flash_image.hpp"

namespace vorla {

// The longest record: 255 data bytes behind its header, then its checksum.
constexpr std::size_t MAX_RECORD_BYTES = 4 + 255 + 1;
// A line is ended after this many characters (line ends not counted), the
// longest record's; the rest starts the next line.
constexpr std::size_t MAX_LINE_LENGTH = 1 + 2 * MAX_RECORD_BYTES;

// The file name that stands for standard input.
constexpr const char* STANDARD_INPUT_NAME = "-";

// What a file held besides the bytes that landed in the image.
struct HexContents {
    AddressedBytes addressed;
    // The first data address beyond the image; wide enough that an address
    // near 4 GiB plus an offset never wraps round to the flash.
    std::optional<std::uint64_t> first_outside_image;

    bool operator==(const HexContents&) const = default;
};

// Told of each record of a type the loader does not know, as it is met; the
// record is ignored.
using UnsupportedRecordSink = std::function<void(int record_type)>;

// Reads the whole file ("-": standard input) into the image. Throws Fatal
// when the name leads to a character device (a terminal, a serial port:
// asked before a byte is read), when the file cannot be opened or read,
// holds a bad or truncated record of any type, a line with anything besides
// its record (text before the ':', after the checksum: a second record there
// would be lost), a NUL or other control byte anywhere, a record with a
// character that is no hex digit, a record after the end record, no line that
// begins with ':' (an ELF file, a raw binary, an empty file: flashing it
// would overwrite page 0 of the application on the chip with nothing but the
// bootloader jump), or no end record (a file cut short). An interrupt
// ends the reading within milliseconds (Interrupted). A record's failure
// names the file, the line number and the line's text as it can be shown. A
// file whose records put nothing into the image is no error here: its
// contents say so.
HexContents load_hex_file(const std::string& path, FlashImage& image, const UnsupportedRecordSink& unsupported);

// The pair converted like "%x" on a two-character string: leading white space
// and a sign are accepted, conversion stops at the first non-digit; -1 when
// nothing converts. `second` is '\0' when the line ends after `first`.
int hex_pair_value(char first, char second);

}  // namespace vorla
