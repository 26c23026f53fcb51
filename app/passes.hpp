#pragma once
// The passes over the flash range, page by page: a write plan carried out
// (its writes and verifies), and the read-back into an Intel HEX file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/reporter.hpp"
#include "app/write_plan.hpp"
#include "image/flash_image.hpp"
#include "link/protocol.hpp"

namespace vorla {

// What the pacing of the passes is chosen from, right before their first
// page, beside the chip itself: -P.
struct PacingRequest {
    bool fixed_pauses;
};

// Our own bootloader, identified on the chip, is paced by its replies; any
// other, or every one with -P, by the fixed pauses. Reported either way.
void choose_pacing(BootLink& link, const PacingRequest& request, Reporter& reporter);

// The chip's pages a plan depends on or compares (next_page_to_read), read
// before anything is written. Throws Fatal when one it depends on does not
// answer in full: no plan can be made.
ChipPages read_chip_pages(BootLink& link, const WriteRequest& request);

struct PlanOutcome {
    int errors = 0;          // differing bytes, bytes that never arrived included
    bool held_back = false;  // steps after an only_if_verified were not sent
    // The slot's word read back as sent (erased, until the jump goes out).
    bool slot_erased = false;
    // The first page of the bootloader area whose named bytes the chip does
    // not hold.
    std::optional<int> bootloader_area_differs;
};

// Sends the plan's frames in its order, reporting each as it goes.
PlanOutcome carry_out(BootLink& link, const WritePlan& plan, Reporter& reporter);

struct ReadBackResult {
    int unread_pages = 0;                             // pages whose read timed out
    std::optional<std::uint16_t> foreign_first_word;  // word 0 as read, when no chip's flash starts so
    std::optional<std::string> partial;               // where what was read went instead of the file
    bool existed = false;                             // whether the file was there before the read
    std::optional<std::string> unwritten;             // the file (or partial) the disk did not take
};

// Reads every page of the range into the image and writes the file (see
// common/output_file.hpp for how links are followed). The named file is
// replaced only by a complete read of the chip's flash: when pages did not
// answer, word 0 shows that the answers were not the flash, or the port was
// lost, it is left as it was and what was read goes to path + ".partial" (a
// device or pipe under the name gets what was read, as there is nothing to
// keep). An interruption leaves the named file as it was and keeps nothing.
// Throws Fatal when the file cannot be created. A file the disk refuses
// stops the read and is in `unwritten`, for the caller to say what was read
// first.
ReadBackResult read_back_pass(BootLink& link, FlashImage& image, FlashRange range, const std::string& path,
                              const PacingRequest& pacing, Reporter& reporter);

}  // namespace vorla
