#pragma once
// What a run of the tool prints and leaves on the device, built from the
// tests' own knowledge of the target, never from the tool's code.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/simulated_device.hpp"

namespace vorla::testing {

using Bytes = std::vector<std::uint8_t>;

// What the simulated device answers.
constexpr int ACK_OK = 'A';
constexpr int NO_REPLY = -1;

// The host's reset jump handling for the one application jump the fixtures
// use: rjmp +0x12 words at 0 is replaced by the bootloader jump and lands at
// 0x06BE as the same jump seen from there (0xCCB3), its complement (0x334C)
// in the word before it, at 0x06BC.
constexpr std::uint8_t APP_JUMP[] = {0x12, 0xC0};
constexpr std::uint8_t BOOT_JUMP[] = {0x5F, 0xC3};
constexpr int MOVED_JUMP_ADDRESS = 0x06BE;
constexpr int JUMP_CHECK_ADDRESS = 0x06BC;
// From JUMP_CHECK_ADDRESS: the check word, then the jump.
constexpr std::uint8_t MOVED_APP_JUMP[] = {0x4C, 0x33, 0xB3, 0xCC};
// While page 0 is rewritten, the page after it starts with two jumps into
// the bootloader: rjmp from words 0x10 and 0x11 to word 0x360.
constexpr int GUARD_ADDRESS = 0x0020;
constexpr std::uint8_t GUARD_JUMP[] = {0x4F, 0xC3, 0x4E, 0xC3};

// A single jump at 0 plus a few bytes: once the jump has moved, the
// application uses the first and the last page, so a silent device costs
// only four reply waits for a write and verify.
inline const std::map<int, Bytes> TWO_PAGE_APPLICATION = {{0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01, 0x02, 0x03, 0x04}}};
// The same with a few bytes at 0x0020 too: the guard page before page 0 is
// then the file's own, and no page is read from the chip before the write.
inline const std::map<int, Bytes> THREE_PAGE_APPLICATION = {
    {0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01, 0x02, 0x03, 0x04}}, {GUARD_ADDRESS, {0x05, 0x06, 0x07, 0x08}}};

// Before anything it does with pages, the tool reads the bootloader's first
// page, whose bytes tell it whether it talks to our own firmware: for any
// other bootloader (the simulated device's among them) that one frame is
// all. A board that never answers is sent it twice, and the run's first
// page frame once: three frames in all, as without it.
constexpr const char* IDENTIFYING_READ = "frame 62 78 02 c0 06 38";
constexpr int IDENTIFYING_FRAMES = 1;
constexpr int IDENTIFYING_READS_OF_A_SILENT_BOARD = 2;

// ---- the host's image and what the device ends up with ----

// The image the host builds from the data of `chunks` (what lies inside the flash).
Flash host_image(const std::map<int, Bytes>& chunks);
Flash with_page_written(Flash flash, const Flash& image, int page);
// A file that names no byte of word 0 is a patch: the pages it names (below
// the bootloader) in address order, and what a chip holding `chip` holds
// after it: each page named gets the file's bytes and erased bytes elsewhere,
// but page 0 and the moved jump's page keep the chip's bytes and its jump.
bool is_patch(const std::map<int, Bytes>& chunks);
std::vector<int> patch_pages(const std::map<int, Bytes>& chunks);
Flash patched(const Flash& chip, const std::map<int, Bytes>& chunks);
// `image` with the moved jump's slot and its check erased: the host's first
// frame.
Flash with_slot_erased(Flash image);
// `image` with the guard jump at 0x0020.
Flash with_guard(Flash image);
// The device's flash after every used page of `image` was written to it.
Flash programmed(const Flash& before, const Flash& image);
// What a device started without options holds.
Flash default_device_flash();

// ---- what the tool prints ----

std::string ack_line(int reply);
// For the used `pages` (in address order) of an image, as the tool's own
// write plan has them (app/write_plan.hpp; the plan is judged by the safety
// rules in support/write_safety.hpp, not by a second model of the order
// here), onto a chip whose application area is erased: the pages the host
// reads from the chip before writing, in its order; the pages
// it writes and verifies; and the order of its write frames before the
// verify.
std::vector<int> read_first(const std::vector<int>& pages);
std::vector<int> written_pages(const std::vector<int>& pages);
std::vector<int> write_order(const std::vector<int>& pages);
// Whether the moved jump's page is written: then its jump goes out last.
bool holds_the_jump_back(const std::vector<int>& pages);
// The jump's write after the verify, answered by `reply`, and its verify.
std::string commit_output(int reply);
// The write pass's lines for the frames to `pages`, in the order given, each
// answered by its entry in `replies`.
std::string write_pass_output(const std::vector<int>& pages, const std::vector<int>& replies);
std::vector<int> same_reply(const std::vector<int>& pages, int reply);
// The verify pass of a write of the used `pages`, on a device holding
// `device` that sends only the first `bytes_arrived` bytes of each page read,
// compared with `target` (the flash the write leaves, the chip's own page
// 0x0020 where its guard was put back); when every byte matched the jump's
// write, answered by `commit_reply`, and its verify; the verdict lines.
std::string verify_pass_output(const Flash& target, const std::vector<int>& pages, const Flash& device,
                               int bytes_arrived, int commit_reply = ACK_OK);
// A verify-only run (-v) of `pages` against `image`.
std::string verify_only_output(const Flash& image, const std::vector<int>& pages, const Flash& device,
                               int bytes_arrived);
// After a verify error, when the jump was held back.
constexpr const char* HELD_BACK_LINE =
    "The chip stays in its bootloader: the application was not started and will not start until a flash "
    "verifies.\n";
// The same when the slot itself did not read back erased.
constexpr const char* SLOT_NOT_KNOWN_LINE =
    "The application's jump was held back, but the slot did not read back erased: what the chip starts is not "
    "known; flash again.\n";
// A board that never answered, with what to check.
constexpr const char* NO_ANSWER_LINES =
    "Fatal: no answer from the board: not a byte came back for the first 3 frames.\n"
    "Check the port (-c, -p), the rate (-b, the bootloader's own), that the board is in its bootloader, and -R "
    "for a board with the auto-reset circuit.\n";
// A board that answered and then fell quiet, with what to check.
constexpr const char* WENT_QUIET_LINES =
    "Fatal: the board stopped answering: not a byte came back for 4 frames in a row after it had answered.\n"
    "Check the cable and the board's power, and that nothing reset the board or took the port; then run again.\n";
// A clean write and verify of the used `pages` (address order): every frame
// acknowledged with 'A' and every page read back as written, the jump last.
std::string write_and_verify_output(const std::vector<int>& pages);
std::string clean_write_and_verify_output(const Flash& image);
// `port_argument` is the "-c..." argument the tool was given.
std::string lost_port_message(const std::string& port_argument);

// What one row of a fault table expects of a whole run.
struct RunExpectation {
    std::string out;
    std::string err;
    int status;
    Flash flash;  // the board's flash at the end
    double seconds_at_most;
    bool run_frame = false;  // the board got the run command
};

}  // namespace vorla::testing
