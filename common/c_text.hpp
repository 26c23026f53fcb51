#pragma once

namespace vorla {

// White space as the C locale's isspace sees it, which is what the "%d" and
// "%x" conversions skip, without a locale lookup.
constexpr bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace vorla
