#pragma once
// Read-back: the device's flash range into an Intel HEX file.
#include <cstdio>
#include <optional>
#include <string>

#include "image/flash_image.hpp"
#include "link/protocol.hpp"

namespace vorla {

constexpr int HEX_RECORD_DATA = 16;
constexpr const char* PARTIAL_SUFFIX = ".partial";

struct ReadBackResult {
    int unread_pages = 0;                // pages whose read timed out
    std::optional<std::string> partial;  // where what was read went instead of the file
};

// Reads every page of the range into the image and writes the file. The
// named file is replaced only by a complete read: when pages did not answer,
// or the port was lost, it is left as it was and what was read goes to
// path + PARTIAL_SUFFIX (a device or pipe under the name gets what was read,
// as there is nothing to keep). An interruption leaves the named file as it
// was and keeps nothing. Throws Fatal when the file cannot be created or
// written.
ReadBackResult read_back_to_hex(BootLink& link, FlashImage& image, FlashRange range, const std::string& path);

// The line that tells where what was read went.
std::string partial_note(const std::string& path, const std::string& partial);

// One 16-byte data record per non-blank chunk of `count` bytes from address.
// False when a write to the file failed.
bool write_hex_records(std::FILE* file, const FlashImage& image, int address, int count);

}  // namespace vorla
