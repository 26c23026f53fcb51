#pragma once
// The chip as the bootloader leaves it to us: flash size, page size, where the
// bootloader begins, and the two fixed words every application is given.
#include <cstdint>

namespace vorla {

constexpr int IMAGE_SIZE = 2048;
constexpr int PAGE_SIZE = 32;
constexpr int APP_END = 0x06C0;                // first byte of the bootloader
constexpr std::uint16_t BOOT_JUMP = 0xC35F;    // rjmp from word 0 to word 0x0360
constexpr int APP_VECTOR_SLOT = 0x06BE;        // last word below the bootloader
constexpr int WORD_SIZE = 2;                   // bytes in a program word, the slot's size
constexpr std::uint8_t ERASED_BYTE = 0xFF;     // what an erased flash cell reads
constexpr std::uint16_t ERASED_WORD = 0xFFFF;  // what an erased program word reads

// The slot's complement: the bootloader starts nothing unless the two agree,
// which no power cut that tears their write or erase leaves them doing.
constexpr int APP_VECTOR_CHECK = APP_VECTOR_SLOT - WORD_SIZE;

}  // namespace vorla
