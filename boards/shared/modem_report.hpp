#pragma once
// What the modem-line library (boards/modem_lines) tells the virtual chip:
// one datagram of one byte per change, the lines that are now active.
#include <cstdint>

namespace vchip {

inline constexpr std::uint8_t MODEM_DTR = 1 << 0;
inline constexpr std::uint8_t MODEM_RTS = 1 << 1;

}  // namespace vchip
