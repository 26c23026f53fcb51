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
// 0x06BE as the same jump seen from there.
constexpr std::uint8_t APP_JUMP[] = {0x12, 0xC0};
constexpr std::uint8_t BOOT_JUMP[] = {0x5F, 0xC3};
constexpr std::uint8_t MOVED_APP_JUMP[] = {0xB3, 0xCC};
constexpr int MOVED_JUMP_ADDRESS = 0x06BE;
// While page 0 is rewritten, the page after it starts with a jump into the
// bootloader: rjmp from word 0x10 to word 0x360.
constexpr int GUARD_ADDRESS = 0x0020;
constexpr std::uint8_t GUARD_JUMP[] = {0x4F, 0xC3};

// A single jump at 0 plus a few bytes: once the jump has moved, the
// application uses the first and the last page, so a silent device costs
// only four reply waits for a write and verify.
inline const std::map<int, Bytes> TWO_PAGE_APPLICATION = {{0x0000, {APP_JUMP[0], APP_JUMP[1], 0x01, 0x02, 0x03, 0x04}}};

// ---- the host's image and what the device ends up with ----

// The image the host builds from the data of `chunks` (what lies inside the flash).
Flash host_image(const std::map<int, Bytes>& chunks);
Flash with_page_written(Flash flash, const Flash& image, int page);
// `image` with the moved jump's slot erased: the host's first frame.
Flash with_slot_erased(Flash image);
// `image` with the guard jump at 0x0020.
Flash with_guard(Flash image);
// The device's flash after every used page of `image` was written to it.
Flash programmed(const Flash& before, const Flash& image);
// What a device started without options holds.
Flash default_device_flash();

// ---- what the tool prints ----

std::string ack_line(int reply);
// The used `pages` (in address order) in the order the host writes them:
// the moved jump's page first and again last; when pages 0 and 0x0020 are
// both written, 0x0020 once more before page 0 (with the guard jump); the
// others in address order between. Without those pages, address order.
std::vector<int> write_order(const std::vector<int>& pages);
// The write pass's lines for the frames to `pages`, in the order given, each
// answered by its entry in `replies`.
std::string write_pass_output(const std::vector<int>& pages, const std::vector<int>& replies);
std::vector<int> same_reply(const std::vector<int>& pages, int reply);
// The verify pass over `pages` of a device holding `device`, which sends only
// the first `bytes_arrived` bytes of each page read, with its verdict line.
std::string verify_pass_output(const Flash& image, const std::vector<int>& pages, const Flash& device,
                               int bytes_arrived);
// A clean write and verify of the used `pages` (address order): every frame
// acknowledged with 'A' and every page read back as written.
std::string write_and_verify_output(const std::vector<int>& pages);
std::string clean_write_and_verify_output(const Flash& image);
// `port_argument` is the "-c..." argument the tool was given.
std::string lost_port_message(const std::string& port_argument);

}  // namespace vorla::testing
