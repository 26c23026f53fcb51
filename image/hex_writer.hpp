#pragma once
// Intel HEX output: the text of a flash image, record by record. The text
// goes wherever the caller puts it; nothing here touches a file.
#include <string>
#include <string_view>

#include "image/flash_image.hpp"

namespace vorla {

// Every file starts by setting the upper address to 0 and ends with the
// end-of-file record.
constexpr std::string_view HEX_FIRST_LINE = ":020000040000FA\n";
constexpr std::string_view HEX_LAST_LINE = ":00000001FF\n";

// One 16-byte data record line for each 16-byte chunk of the count bytes from
// address that is not all erased.
std::string hex_data_records(const FlashImage& image, int address, int count);

}  // namespace vorla
