#pragma once
// What the end-to-end tests know of the target and of the simulated device's
// log, written down once. Deliberately not taken from the tool's headers, so a
// wrong constant there is not mirrored in what the tests expect.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/simulated_device.hpp"

namespace vorla::testing {

constexpr int FLASH_SIZE = 2048;
constexpr int APPLICATION_END = 0x06C0;
constexpr int PAGE = 32;
constexpr std::uint8_t ERASED = 0xFF;
// How the device logs the four sync bytes every run starts with.
constexpr const char* SYNC_LINES = "noise ff\nnoise ff\nnoise ff\nnoise ff\n";

// printf-style text for building expected console output.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// The pages below `end` that hold anything but erased bytes, in order.
inline std::vector<int> used_pages(const Flash& image, int end = APPLICATION_END) {
    std::vector<int> pages;
    for (int page = 0; page < end; page += PAGE)
        if (std::any_of(image.begin() + page, image.begin() + page + PAGE, [](auto b) { return b != ERASED; }))
            pages.push_back(page);
    return pages;
}

}  // namespace vorla::testing
