#include "image/flash_image.hpp"

#include <gtest/gtest.h>

#include "app/console_text.hpp"
#include "common/fatal.hpp"

namespace vorla {
namespace {

constexpr int FLASH_WORDS = IMAGE_SIZE / 2;

FlashImage image_with_first_word(std::uint16_t word) {
    FlashImage image;
    reset_image(image);
    put_word(image, 0, word);
    return image;
}

TEST(ResetImage, ErasesAndPlacesBootloaderJump) {
    FlashImage image;
    image.fill(0x00);
    reset_image(image);
    EXPECT_EQ(image[0], 0x5F);
    EXPECT_EQ(image[1], 0xC3);
    for (int a = 2; a < IMAGE_SIZE; ++a) ASSERT_EQ(image[a], 0xFF) << a;
}

struct RelocationCase {
    std::uint16_t first_word;
    std::uint8_t slot_low;
    std::uint8_t slot_high;
};

class RelocationTest : public ::testing::TestWithParam<RelocationCase> {};

TEST_P(RelocationTest, MovesJumpToSlot) {
    FlashImage image = image_with_first_word(GetParam().first_word);
    relocate_reset_vector(image);
    EXPECT_EQ(image[0], 0x5F);
    EXPECT_EQ(image[1], 0xC3);
    EXPECT_EQ(image[APP_VECTOR_SLOT], GetParam().slot_low);
    EXPECT_EQ(image[APP_VECTOR_SLOT + 1], GetParam().slot_high);
}

INSTANTIATE_TEST_SUITE_P(Words, RelocationTest,
                         ::testing::Values(RelocationCase{0xC012, 0xB3, 0xCC},    // rjmp forward
                                           RelocationCase{0xC000, 0xA1, 0xCC},    // rjmp to the next word
                                           RelocationCase{0xCFFF, 0xA0, 0xCC},    // rjmp to itself's word 0
                                           RelocationCase{0xC360, 0x01, 0xC0},    // rjmp into the bootloader+1
                                           RelocationCase{0xFFFF, 0xA0, 0xCC},    // erased word, treated as rjmp
                                           RelocationCase{0xD012, 0xB3, 0xCC},    // rcall keeps its offset
                                           RelocationCase{0xC3A7, 0x48, 0xC0}));  // odd start: only byte 0 given

// Independent of the arithmetic above: wherever the application's jump led
// from word 0, the moved jump must lead to the same word from the slot.
TEST(Relocation, EveryRjmpKeepsItsTarget) {
    auto target = [](int at, std::uint16_t word) {
        int offset = word & 0x0FFF;
        if (offset & 0x0800) offset -= 0x1000;
        return ((at + 1 + offset) % FLASH_WORDS + FLASH_WORDS) % FLASH_WORDS;
    };
    for (int k = 0; k <= 0x0FFF; ++k) {
        const auto word = static_cast<std::uint16_t>(0xC000 | k);
        if (word == BOOT_JUMP) continue;
        FlashImage image = image_with_first_word(word);
        relocate_reset_vector(image);
        const std::uint16_t moved = word_at(image, APP_VECTOR_SLOT);
        ASSERT_EQ(moved & 0xF000, 0xC000) << std::hex << word;
        ASSERT_EQ(target(APP_VECTOR_SLOT / 2, moved), target(0, word)) << std::hex << word;
    }
}

TEST(Relocation, BootloaderJumpLeavesImageAsLoaded) {
    FlashImage image = image_with_first_word(BOOT_JUMP);
    put_word(image, APP_VECTOR_SLOT, 0x1234);
    const FlashImage before = image;
    relocate_reset_vector(image);
    EXPECT_EQ(image, before);
}

TEST(Relocation, OddStartWithBootloaderLowByteChangesNothing) {
    FlashImage image;
    reset_image(image);
    image[0] = 0x5F;  // the file gave byte 0 only; byte 1 is still 0xC3
    const FlashImage before = image;
    relocate_reset_vector(image);
    EXPECT_EQ(image, before);
}

// The moved jump may only take the slot's place when the application left
// it erased: data there would be lost, and verified as written. The refusal
// names the first byte that holds data, and leaves the image as it was.
TEST(Relocation, RefusesDataInTheSlotButNotErasedPadding) {
    const struct {
        const char* name;
        std::uint8_t low, high;
        const char* message;  // nullptr: relocated
    } cases[] = {
        {"a word of data", 0x00, 0x00,
         "Fatal: application too big for the space below the bootloader: data at 06be is where its reset jump goes\n"},
        {"only the high byte", 0xFF, 0x12,
         "Fatal: application too big for the space below the bootloader: data at 06bf is where its reset jump goes\n"},
        {"only the low byte", 0xFE, 0xFF,
         "Fatal: application too big for the space below the bootloader: data at 06be is where its reset jump goes\n"},
        {"erased padding", 0xFF, 0xFF, nullptr},
    };
    for (const auto& c : cases) {
        FlashImage image = image_with_first_word(0xC012);
        image[APP_VECTOR_SLOT] = c.low;
        image[APP_VECTOR_SLOT + 1] = c.high;
        const FlashImage before = image;
        try {
            relocate_reset_vector(image);
            EXPECT_EQ(c.message, nullptr) << c.name << ": no failure";
            EXPECT_EQ(word_at(image, APP_VECTOR_SLOT), 0xCCB3) << c.name;
        } catch (const Fatal& fatal) {
            ASSERT_NE(c.message, nullptr) << c.name << ": " << console_message(fatal.failure);
            EXPECT_EQ(console_message(fatal.failure), c.message) << c.name;
            EXPECT_EQ(console_stream(fatal.failure), Stream::out) << c.name;
            EXPECT_EQ(fatal.status, 1) << c.name;
            EXPECT_EQ(image, before) << c.name << ": nothing may change before the failure";
        }
    }
}

TEST(Relocation, RefusesWordsThatAreNoJump) {
    const struct {
        std::uint16_t word;
        const char* message;
    } cases[] = {
        {0x940C, "Fatal: reset vector error!(not rjmp) [940c]\n"},  // a long jump's first word
        {0x0000, "Fatal: reset vector error!(not rjmp) [0]\n"},
        {0xBFFF, "Fatal: reset vector error!(not rjmp) [bfff]\n"},
        {0x7FFF, "Fatal: reset vector error!(not rjmp) [7fff]\n"},
        // Words from 0xE000 up have both top bits set but are no jump.
        {0xEF0F, "Fatal: reset vector error!(not rjmp) [ef0f]\n"},  // ldi r16,0xFF
        {0xE000, "Fatal: reset vector error!(not rjmp) [e000]\n"},  // ldi r16,0x00
        {0xF000, "Fatal: reset vector error!(not rjmp) [f000]\n"},  // brcs
        {0xFE00, "Fatal: reset vector error!(not rjmp) [fe00]\n"},  // sbrs r0,0: a skip
        {0xFFFE, "Fatal: reset vector error!(not rjmp) [fffe]\n"},
    };
    for (const auto& c : cases) {
        FlashImage image = image_with_first_word(c.word);
        try {
            relocate_reset_vector(image);
            ADD_FAILURE() << "no failure for " << std::hex << c.word;
        } catch (const Fatal& fatal) {
            EXPECT_EQ(console_message(fatal.failure), c.message);
            EXPECT_EQ(console_stream(fatal.failure), Stream::out);
        }
        EXPECT_EQ(word_at(image, 0), c.word) << "nothing may change before the failure";
    }
}

// Moved to the slot, the erased word jumps to word 0, the bootloader's: code
// after it in page 0 would never run. Alone in page 0 it is still moved.
TEST(Relocation, RefusesAnErasedResetVectorBeforeCode) {
    for (const int address : {2, 3, PAGE_SIZE - 1}) {
        FlashImage image = image_with_first_word(ERASED_WORD);
        image[address] = 0x00;
        const FlashImage before = image;
        try {
            relocate_reset_vector(image);
            ADD_FAILURE() << "no failure with code at " << address;
        } catch (const Fatal& fatal) {
            EXPECT_EQ(console_message(fatal.failure),
                      "Fatal: the application's reset vector is erased: it would never start\n");
            EXPECT_EQ(console_stream(fatal.failure), Stream::out);
        }
        EXPECT_EQ(image, before) << "nothing may change before the failure";
    }
    FlashImage image = image_with_first_word(ERASED_WORD);
    image[PAGE_SIZE] = 0x00;
    relocate_reset_vector(image);
    EXPECT_EQ(word_at(image, APP_VECTOR_SLOT), 0xCCA0) << "code from page 1 on";
}

// Byte 0 alone became the jump b1cf that no file held; the slot's word is
// the same matter for a patch, which keeps the chip's jump.
TEST(RefuseHalfWords, OneByteOfTheResetWordOrTheSlotsIsRefused) {
    const struct {
        std::vector<int> given;
        const char* message;
    } rows[] = {
        {{0x0000}, "Fatal: half a reset jump: the file gives byte 0000 but not 0001\n"},
        {{0x0001, 0x0002}, "Fatal: half a reset jump: the file gives byte 0001 but not 0000\n"},
        {{0x0100, 0x06BE}, "Fatal: half a reset jump: the file gives byte 06be but not 06bf\n"},
        {{0x0000, 0x0001, 0x06BF}, "Fatal: half a reset jump: the file gives byte 06bf but not 06be\n"},
        {{0x0000, 0x0001, 0x06BE, 0x06BF}, nullptr},
        {{0x0002, 0x0100}, nullptr},
    };
    for (const auto& row : rows) {
        AddressedBytes addressed;
        for (const int address : row.given) addressed.set(static_cast<std::size_t>(address));
        if (!row.message) {
            EXPECT_NO_THROW(refuse_half_words(addressed));
            continue;
        }
        try {
            refuse_half_words(addressed);
            ADD_FAILURE() << row.message << " not refused";
        } catch (const Fatal& fatal) {
            EXPECT_EQ(console_message(fatal.failure), row.message);
        }
    }
}

TEST(CanStartFlash, OnlyTheBootloaderJumpOrTheErasedWord) {
    EXPECT_TRUE(can_start_flash(BOOT_JUMP));
    EXPECT_TRUE(can_start_flash(0xFFFF));
    for (const std::uint16_t word : {0x3D54, 0xC012, 0x0000, 0xC35E, 0xFFFE, 0x5FC3})
        EXPECT_FALSE(can_start_flash(word)) << std::hex << word;
}

TEST(IsPageUsed, AnAddressedByteUsesThePageWhateverItsValue) {
    FlashImage image;
    reset_image(image);
    AddressedBytes addressed;
    EXPECT_TRUE(is_page_used(image, addressed, 0)) << "the bootloader jump";
    EXPECT_FALSE(is_page_used(image, addressed, 32));
    addressed.set(63);  // an erased value the file gave
    EXPECT_TRUE(is_page_used(image, addressed, 32));
    EXPECT_FALSE(is_page_used(image, addressed, 64));
    image[64] = 0x00;
    EXPECT_TRUE(is_page_used(image, addressed, 64));
}

TEST(JumpToBootloader, LandsOnTheBootloadersFirstWord) {
    EXPECT_EQ(jump_to_bootloader_from(0x0000), BOOT_JUMP);
    EXPECT_EQ(jump_to_bootloader_from(0x0020), 0xC34F);  // from word 0x10: 0x360 - 0x11
    EXPECT_EQ(jump_to_bootloader_from(APP_VECTOR_SLOT), 0xC000);
}

TEST(IsBlank, OneUsedByteMakesThePageUsed) {
    FlashImage image;
    reset_image(image);
    EXPECT_FALSE(is_blank(image, 0, PAGE_SIZE));
    EXPECT_TRUE(is_blank(image, 32, PAGE_SIZE));
    image[63] = 0xFE;
    EXPECT_FALSE(is_blank(image, 32, PAGE_SIZE));
}

}  // namespace
}  // namespace vorla
