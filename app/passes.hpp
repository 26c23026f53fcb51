#pragma once
// The write and verify passes over the flash range, page by page.
#include "image/flash_image.hpp"
#include "link/protocol.hpp"

namespace vorla {

constexpr int WRITE_PAGE_PAUSE_MS = 3;

void write_pass(BootLink& link, const FlashImage& image, FlashRange range);
// The number of differing bytes over the whole range.
int verify_pass(BootLink& link, const FlashImage& image, FlashRange range);
int write_page_if_used(BootLink& link, const FlashImage& image, int address);
int verify_page_if_used(BootLink& link, const FlashImage& image, int address);

}  // namespace vorla
