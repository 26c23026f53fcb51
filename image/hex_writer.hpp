#pragma once
// Read-back: the device's flash range into an Intel HEX file.
#include <cstdio>
#include <string>

#include "image/flash_image.hpp"
#include "link/protocol.hpp"

namespace vorla {

constexpr int HEX_RECORD_DATA = 16;

// Reads every page of the range into the image and writes the file. Returns
// the number of pages whose read timed out; the file keeps what was read.
// Throws Fatal when the file cannot be created or written.
int read_back_to_hex(BootLink& link, FlashImage& image, FlashRange range, const std::string& path);

// One 16-byte data record per non-blank chunk of `count` bytes from address.
// False when a write to the file failed.
bool write_hex_records(std::FILE* file, const FlashImage& image, int address, int count);

}  // namespace vorla
