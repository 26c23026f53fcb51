/*
 * Checks the text made from a flash image in two ways. The first test compares single pages with
 * records written out by hand, and the second passes the records of every page through the loader
 * and expects the same image back. Both start from the erased image, so a byte that nobody wrote
 * reads as erased.
 */
#include "image/hex_writer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "image/hex_loader.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

FlashImage erased() {
    FlashImage image;
    image.fill(ERASED_BYTE);
    return image;
}

// A checksum brings the sum of its record's bytes to 0 modulo 256. For the counting chunk, 0x10 +
// 0x00 + 0x10 + 0x00 + 0x78 is 0x98, which leaves 0x68.
TEST(HexDataRecords, OneRecordPerChunkThatIsNotErased) {
    FlashImage counting = erased();
    for (int i = 0; i < 16; ++i) counting[0x10 + i] = static_cast<std::uint8_t>(i);
    FlashImage one_zero_at_the_end = erased();
    one_zero_at_the_end[0x06AF] = 0x00;
    FlashImage checksum_zero = erased();
    checksum_zero.fill(0x00);
    checksum_zero[0] = 0xF0;
    const struct {
        const char* name;
        FlashImage image;
        int address;
        std::string text;
    } cases[] = {
        {"erased page", erased(), 0x0000, ""},
        {"second chunk only", counting, 0x0000, ":10001000000102030405060708090A0B0C0D0E0F68\n"},
        // One byte that is not erased takes its whole chunk along, high address byte and all.
        {"one byte in a chunk", one_zero_at_the_end, 0x06A0, ":1006A000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF0059\n"},
        {"bytes that sum to 0 modulo 256", checksum_zero, 0x0000,
         ":10000000F000000000000000000000000000000000\n:1000100000000000000000000000000000000000E0\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_data_records(c.image, c.address, PAGE_SIZE), c.text) << c.name;
}

// What the writer puts out, the loader must read back as the same flash.
TEST(HexDataRecords, LoadBackAsTheSameFlash) {
    FlashImage written;
    // The low byte of address * 7, with every third byte erased: 1 gives 0x07, 2 gives 0x0E, 3
    // stays erased. No chunk is erased throughout, so none may be left out.
    for (int address = 0; address < IMAGE_SIZE; ++address)
        written[address] = static_cast<std::uint8_t>(address % 3 == 0 ? ERASED_BYTE : address * 7);
    std::string text(HEX_FIRST_LINE);
    for (int address = 0; address < IMAGE_SIZE; address += PAGE_SIZE)
        text += hex_data_records(written, address, PAGE_SIZE);
    // The loader refuses a file without an end record, so the page records alone would not load.
    text += HEX_LAST_LINE;

    testing::TempDir dir;
    FlashImage loaded = erased();
    load_hex_file(dir.write("flash.hex", text), loaded, [](int record_type) { ADD_FAILURE() << record_type; });
    EXPECT_EQ(loaded, written);
}

}  // namespace
}  // namespace vorla
