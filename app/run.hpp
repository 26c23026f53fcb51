#pragma once
// One invocation from the argument list to the exit status.
#include <span>

#include "common/console.hpp"

namespace vorla {

// Runs the tool. Fatal conditions leave as vorla::Fatal; the entry point turns
// them into their message and status 1.
int run_vorlaflash(std::span<const char* const> arguments, const Console& console);

// run_vorlaflash with fatal conditions printed and turned into status 1.
int run_and_report(std::span<const char* const> arguments, const Console& console);

}  // namespace vorla
