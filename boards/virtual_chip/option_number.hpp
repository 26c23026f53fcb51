#pragma once
// The numbers in the chip's fault options (--bad-write, --host-noise,
// --power-cut): all of the digits or a refusal, never a prefix taken and the
// rest ignored.
#include <charconv>
#include <string_view>
#include <system_error>

namespace vchip {

constexpr int DECIMAL = 10;
constexpr int HEXADECIMAL = 16;

// `refuse` throws; it is called when `digits` is empty, too large for
// Number, or holds anything but digits of `base`.
template <typename Number, typename Refuse>
Number whole_number(std::string_view digits, int base, Refuse&& refuse) {
    Number number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) refuse();
    return number;
}

}  // namespace vchip
