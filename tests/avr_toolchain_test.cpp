// The loader against an independent reader of the same file: avr-objcopy's
// own HEX-to-binary conversion of an application built by avr-gcc.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "image/hex_loader.hpp"
#include "support/hex_text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

TEST(AvrToolchain, LoadedImageEqualsObjcopyBinary) {
    TempDir dir;
    const std::string elf = dir.file("app.elf"), hex = dir.file("app.hex"), bin = dir.file("app.bin");
    run_or_fail({"avr-gcc", "-mmcu=attiny2313", "-Os", "-o", elf, VORLA_SOURCE_DIR "/examples/hello_uart.c"});
    run_or_fail({"avr-objcopy", "-O", "ihex", elf, hex});
    run_or_fail({"avr-objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", hex, bin});

    std::ifstream bin_file(bin, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(bin_file)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 100u);
    ASSERT_LE(bytes.size(), static_cast<std::size_t>(APP_END));
    FlashImage expected;
    expected.fill(ERASED_BYTE);
    std::copy(bytes.begin(), bytes.end(), expected.begin());

    FlashImage image;
    reset_image(image);
    std::vector<int> unsupported_types;
    const HexContents contents =
        load_hex_file(hex, image, [&](int record_type) { unsupported_types.push_back(record_type); });
    EXPECT_EQ(image, expected);
    EXPECT_EQ(unsupported_types, std::vector<int>{});
    EXPECT_EQ(contents.first_outside_image, std::nullopt);
}

// The committed sample is what its source builds to, for the board's clock:
// a source edited without the HEX file rebuilt (or the other way round) would
// flash something else than it says.
TEST(AvrToolchain, CommittedSampleIsItsSourceBuilt) {
    TempDir dir;
    const std::string elf = dir.file("hello.elf"), hex = dir.file("hello.hex");
    run_or_fail({"avr-gcc", "-mmcu=attiny2313", "-Os", "-o", elf, VORLA_SOURCE_DIR "/examples/hello_uart.c"});
    run_or_fail({"avr-objcopy", "-O", "ihex", elf, hex});
    EXPECT_EQ(flash_of_hex_file(hex), flash_of_hex_file(VORLA_SOURCE_DIR "/examples/hello_uart.hex"));
}

}  // namespace
}  // namespace vorla
