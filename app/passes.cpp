#include "app/passes.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <span>

namespace vorla {

namespace {

std::span<const std::uint8_t, PAGE_SIZE> page_at(const FlashImage& image, int address) {
    return std::span<const std::uint8_t, PAGE_SIZE>(image.data() + address, PAGE_SIZE);
}

// A missing reply shows as the value -1: ffffffff, and the character 0xFF.
void print_reply(const Console& console, std::optional<std::uint8_t> reply) {
    const int value = reply ? *reply : -1;
    std::fprintf(console.out, "ACK=%x(%c)\n", value, value);
}

}  // namespace

void write_pass(BootLink& link, const FlashImage& image, FlashRange range) {
    for (int address = range.start; address < range.end; address += PAGE_SIZE) write_page_if_used(link, image, address);
}

int verify_pass(BootLink& link, const FlashImage& image, FlashRange range) {
    std::fputs("\n", link.console.out);
    int errors = 0;
    for (int address = range.start; address < range.end; address += PAGE_SIZE)
        errors += verify_page_if_used(link, image, address);
    return errors;
}

int write_page_if_used(BootLink& link, const FlashImage& image, int address) {
    if (is_blank(image, address, PAGE_SIZE)) return 0;
    print_reply(link.console, write_page(link, address, page_at(image, address)));
    pause_milliseconds(WRITE_PAGE_PAUSE_MS);
    std::fprintf(link.console.out, "Writing ... %04x\r", address);
    std::fflush(link.console.out);
    return 0;
}

int verify_page_if_used(BootLink& link, const FlashImage& image, int address) {
    if (is_blank(image, address, PAGE_SIZE)) return 0;
    // Bytes a timed-out read never delivered must count as differences, so
    // they start as the complement of what was written.
    std::array<std::uint8_t, PAGE_SIZE> received;
    for (int i = 0; i < PAGE_SIZE; ++i) received[i] = static_cast<std::uint8_t>(~image[address + i]);
    if (read_page(link, address, received) < PAGE_SIZE) std::fputs(READ_TIMEOUT_LINE, link.console.out);
    int errors = 0;
    for (int i = 0; i < PAGE_SIZE; ++i) {
        if (image[address + i] == received[i]) continue;
        ++errors;
        std::fprintf(link.console.out, "Verify Error in %04x : write %02x != read %02x\n", address + i,
                     image[address + i], received[i]);
    }
    std::fprintf(link.console.out, "Verifying ... %04x\r", address);
    std::fflush(link.console.out);
    return errors;
}

}  // namespace vorla
