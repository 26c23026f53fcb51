#include "device.hpp"

#include <algorithm>

namespace bootsim {
namespace {

// The bootloader never overwrites itself, and the flash controller only
// programs whole pages.
bool page_is_writable(std::uint16_t address) { return address % PAGE_SIZE == 0 && address < BOOTLOADER_START; }

}  // namespace

std::string_view status_name(FrameStatus status) {
    switch (status) {
        case FrameStatus::ok:
            return "ok";
        case FrameStatus::bad_check:
            return "bad-check";
        case FrameStatus::protected_area:
            return "protected";
        case FrameStatus::unknown_code:
            return "unknown-code";
        case FrameStatus::ignored:
            return "ignored";
    }
    return "?";
}

Outcome Device::handle(const Frame& frame) {
    ++frames_handled_;
    if (application_started_) {
        if (!faults_.application_text) {
            return {FrameStatus::ignored, std::nullopt};
        }
        return {FrameStatus::ignored, Bytes(faults_.application_text->begin(), faults_.application_text->end())};
    }
    Outcome outcome = obey(frame);
    if (outcome.reply && faults_.garbage) {
        outcome.reply->insert(outcome.reply->end(), GARBAGE_LENGTH, GARBAGE_BYTE);
    }
    const bool gone_quiet = faults_.quiet_after && frames_handled_ > *faults_.quiet_after;
    if (faults_.silent || gone_quiet || faults_.muted_frames.contains(frames_handled_)) {
        outcome.reply.reset();
    }
    return outcome;
}

Outcome Device::obey(const Frame& frame) {
    switch (frame.code) {
        case CMD_WRITE_PAGE:
            return write_page(frame);
        case CMD_READ_PAGE:
            return read_page(frame);
        case CMD_RUN:
            return run_application(frame);
        default:
            return {FrameStatus::unknown_code, std::nullopt};
    }
}

Outcome Device::write_page(const Frame& frame) {
    // A damaged frame's address cannot be trusted, so the check comes first.
    if (!frame.check_ok()) {
        return {FrameStatus::bad_check, Bytes{ACK_BAD_CHECK}};
    }
    if (!page_is_writable(frame.address())) {
        return {FrameStatus::protected_area, Bytes{ACK_PROTECTED}};
    }
    std::ranges::copy(frame.data, flash_.begin() + frame.address());
    return {FrameStatus::ok, Bytes{faults_.wrong_ack ? ACK_WRONG : ACK_OK}, true};
}

Outcome Device::read_page(const Frame& frame) const {
    if (!frame.check_ok()) {
        return {FrameStatus::bad_check, std::nullopt};
    }
    const bool cut = faults_.read_limit_pages.empty() || faults_.read_limit_pages.contains(frame.address());
    const std::size_t length = std::min(PAGE_SIZE, cut ? faults_.read_limit.value_or(PAGE_SIZE) : PAGE_SIZE);
    Bytes page;
    for (std::size_t i = 0; i < length; ++i) {
        page.push_back(read_byte(frame.address() + i));
    }
    return {FrameStatus::ok, std::move(page)};
}

Outcome Device::run_application(const Frame& frame) {
    if (!frame.check_ok()) {
        return {FrameStatus::bad_check, std::nullopt};
    }
    if (faults_.no_application) {
        return {FrameStatus::ok, Bytes{RUN_REFUSED}};
    }
    application_started_ = true;
    return {FrameStatus::ok, Bytes{RUN_STARTED}};
}

std::uint8_t Device::read_byte(std::size_t address) const {
    if (address >= FLASH_SIZE) {
        return ERASED_BYTE;
    }
    const bool corrupt = faults_.corrupt_addresses.contains(static_cast<std::uint16_t>(address));
    return flash_[address] ^ (corrupt ? CORRUPTION_MASK : 0);
}

}  // namespace bootsim
