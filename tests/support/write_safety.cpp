#include "support/write_safety.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "support/expected_run.hpp"
#include "support/target.hpp"

namespace vorla::testing {

namespace {

constexpr int WORDS = FLASH_SIZE / 2;
constexpr int BOOTLOADER_WORD = APPLICATION_END / 2;
constexpr std::uint16_t ERASED_WORD = 0xFFFF;
constexpr std::uint16_t RJMP = 0xC000;
constexpr std::uint16_t OPCODE_MASK = 0xF000;
constexpr int SLOT_PAGE = MOVED_JUMP_ADDRESS / PAGE * PAGE;

std::uint16_t word(const Flash& flash, int byte_address) {
    return static_cast<std::uint16_t>(flash[byte_address] | flash[byte_address + 1] << 8);
}

// Where an rjmp or rcall at word `at` lands, in words: a 12-bit signed
// offset from the next word, round the flash.
int jump_target(int at, std::uint16_t instruction) {
    int offset = instruction & 0x0FFF;
    if (offset >= 0x0800) offset -= 0x1000;
    return ((at + 1 + offset) % WORDS + WORDS) % WORDS;
}

// A reset runs through erased words to the first word that holds
// something, which must jump into the bootloader. An erased word executes
// as "sbrs r31,7": with bit 7 of r31 set (as it may be after power-on) it
// skips the next word, so the run visits every other word, from word 0 or,
// when a torn word 0 ran as another instruction, from word 1.
struct ErasedChain {
    int first;
    int step;
};
constexpr ErasedChain ERASED_CHAINS[] = {{0, 1}, {0, 2}, {1, 2}};

bool chain_runs_into_the_bootloader(const Flash& flash, ErasedChain chain) {
    for (int at = chain.first; at < BOOTLOADER_WORD; at += chain.step) {
        const std::uint16_t instruction = word(flash, at * 2);
        if (instruction == ERASED_WORD) continue;
        return (instruction & OPCODE_MASK) == RJMP && jump_target(at, instruction) >= BOOTLOADER_WORD;
    }
    return true;  // into the bootloader itself
}

bool runs_into_the_bootloader(const Flash& flash) {
    return std::all_of(std::begin(ERASED_CHAINS), std::end(ERASED_CHAINS),
                       [&](ErasedChain chain) { return chain_runs_into_the_bootloader(flash, chain); });
}

Flash with_page(Flash flash, int address, const std::vector<std::uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
    return flash;
}

Flash application_area(const Flash& flash) { return Flash(flash.begin(), flash.begin() + APPLICATION_END); }

std::string at_frame(std::size_t index, const WriteFrame& frame, const std::string& what) {
    return format("frame %zu (%04x): ", index, frame.address) + what;
}

}  // namespace

bool starts_an_application(const Flash& flash) {
    const std::uint16_t jump = word(flash, MOVED_JUMP_ADDRESS);
    return (jump & OPCODE_MASK) == RJMP && word(flash, JUMP_CHECK_ADDRESS) == static_cast<std::uint16_t>(~jump);
}

bool reset_enters_the_bootloader(const Flash& flash) {
    const std::uint16_t first = word(flash, 0);
    if (first == ERASED_WORD) return runs_into_the_bootloader(flash);
    return (first & OPCODE_MASK) == RJMP && jump_target(0, first) >= BOOTLOADER_WORD;
}

std::vector<std::string> state_violations(const Flash& before, const std::vector<Flash>& states) {
    std::vector<std::string> broken;
    if (states.empty()) return broken;
    const Flash old_area = application_area(before);
    const Flash new_area = application_area(states.back());
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (!reset_enters_the_bootloader(states[i]))
            broken.push_back(format("after write %zu: a reset does not enter the bootloader", i + 1));
        const Flash area = application_area(states[i]);
        if (starts_an_application(states[i]) && area != old_area && area != new_area)
            broken.push_back(format("after write %zu: a jump in the slot beside a changed page", i + 1));
    }
    return broken;
}

namespace {

// `ended`: the frames are the whole run, after which every page written must
// have been verified; otherwise they are the run so far.
std::vector<std::string> violations(const Flash& before, const std::vector<WriteFrame>& frames, bool ended) {
    std::vector<std::string> broken;
    Flash chip = before;
    std::vector<Flash> states;
    std::map<int, std::vector<std::uint8_t>> last_written;
    std::map<int, bool> verified;  // since its last write
    std::optional<std::size_t> gate;
    std::optional<std::size_t> jump_write;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const WriteFrame& frame = frames[i];
        switch (frame.kind) {
            case WriteFrame::Kind::gate:
                gate = i;
                break;
            case WriteFrame::Kind::verify:
                if (last_written.contains(frame.address) && last_written[frame.address] != frame.bytes)
                    broken.push_back(at_frame(i, frame, "the verify expects other bytes than were written"));
                verified[frame.address] = true;
                break;
            case WriteFrame::Kind::write: {
                if (frame.address == 0 && !runs_into_the_bootloader(with_page(chip, 0, Bytes(PAGE, ERASED))))
                    broken.push_back(at_frame(i, frame, "page 0 erased without a guard"));
                const bool slot_had_jump = starts_an_application(chip);
                chip = with_page(chip, frame.address, frame.bytes);
                if (starts_an_application(chip) && (!slot_had_jump || frame.address == SLOT_PAGE)) {
                    if (!gate) broken.push_back(at_frame(i, frame, "the jump goes out before a gate"));
                    for (const auto& [page, done] : verified)
                        if (!done && page != frame.address)
                            broken.push_back(
                                at_frame(i, frame, format("the jump goes out before %04x verified", page)));
                    jump_write = i;
                }
                last_written[frame.address] = frame.bytes;
                verified[frame.address] = false;
                states.push_back(chip);
                break;
            }
        }
    }
    for (const auto& [page, done] : verified)
        if (ended && !done) broken.push_back(format("page %04x is not verified after its last write", page));
    if (jump_write && gate && *gate > *jump_write) broken.push_back("a gate after the jump's write");
    for (const std::string& violation : state_violations(before, states)) broken.push_back(violation);
    return broken;
}

}  // namespace

std::vector<std::string> write_safety_violations(const Flash& before, const std::vector<WriteFrame>& frames) {
    return violations(before, frames, true);
}

std::vector<std::string> violations_after_every_prefix(const Flash& before, const std::vector<WriteFrame>& frames) {
    std::vector<std::string> broken = violations(before, frames, true);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const std::vector<WriteFrame> prefix(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n));
        for (const std::string& violation : violations(before, prefix, false))
            broken.push_back(format("cut after %zu frames: ", n) + violation);
    }
    return broken;
}

}  // namespace vorla::testing
