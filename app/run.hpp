#pragma once
// One invocation from the argument list to the exit status.
#include <span>

#include "common/console.hpp"

namespace vorla {

// Runs the tool. Fatal conditions, interrupts included, leave as vorla::Fatal;
// the entry point turns them into their message and status.
int run_vorlaflash(std::span<const char* const> arguments, const Console& console);

// run_vorlaflash with fatal conditions printed and turned into their status.
int run_and_report(std::span<const char* const> arguments, const Console& console);

}  // namespace vorla
