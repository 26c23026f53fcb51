#pragma once
// The rules a write must keep after every prefix of its frames, whatever cuts
// it short there (a power cut, a pulled cable, a page that programs wrongly),
// written from what the chip does, not from how the tool orders its frames:
//   - a reset enters the bootloader: word 0 jumps into the bootloader area;
//   - page 0 is guarded while it is erased: a reset then runs through its
//     erased words into the next page, which must lead into the bootloader;
//   - never a jump beside a changed page: while the slot holds a jump (the
//     chip starts an application), the application area is the old one
//     whole or the new one whole;
//   - the jump goes out only after everything else verified: a write that
//     puts a jump in the slot comes after a gate, after a verify of every
//     page written before it (each with the bytes last written there), and
//     is itself verified;
//   - every verify compares what was last written there.
// The addresses and jumps are the tests' own (support/target.hpp,
// support/expected_run.hpp), not the tool's.
#include <string>
#include <vector>

#include "support/simulated_device.hpp"

namespace vorla::testing {

struct WriteFrame {
    enum class Kind { write, verify, gate };  // gate: what follows goes out only when every verify matched
    Kind kind;
    int address = 0;
    std::vector<std::uint8_t> bytes;  // a write's page, or what a verify expects
};

// Whether a chip holding `flash` starts an application: the firmware starts
// one only for an rjmp in the slot with its complement in the word before.
bool starts_an_application(const Flash& flash);
// Whether a reset of a chip holding `flash` reaches the bootloader.
bool reset_enters_the_bootloader(const Flash& flash);

// What breaks the rules when `frames` are carried out on a chip that held
// `before`; empty when nothing does. Each entry names the frame.
std::vector<std::string> write_safety_violations(const Flash& before, const std::vector<WriteFrame>& frames);

// The same for the run cut short after each of its frames, as a power cut or
// a pulled cable leaves it (the pages it had yet to verify aside), and for
// the whole run.
std::vector<std::string> violations_after_every_prefix(const Flash& before, const std::vector<WriteFrame>& frames);

// The same for the flash states a chip went through, one after each write
// frame that reached it (as a board's log shows them): only the rules that
// the states alone can show (a reset enters the bootloader; never a jump
// beside a changed page), against the old chip and the last state.
std::vector<std::string> state_violations(const Flash& before, const std::vector<Flash>& states);

}  // namespace vorla::testing
