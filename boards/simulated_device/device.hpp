#pragma once

#include "board_basics.hpp"
#include "frames.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace bootsim {

inline constexpr std::uint8_t ACK_OK = 0x41;         // 'A': page programmed
inline constexpr std::uint8_t ACK_BAD_CHECK = 0x43;  // 'C': check byte wrong, nothing written
inline constexpr std::uint8_t ACK_PROTECTED = 0x50;  // 'P': page not writable, nothing written
inline constexpr std::uint8_t ACK_WRONG = 0x4E;      // 'N': sent instead of ACK_OK by --wrong-ack
inline constexpr std::uint8_t RUN_STARTED = 0x52;    // 'R': application started
inline constexpr std::uint8_t RUN_REFUSED = 0x45;    // 'E': no application to start
inline constexpr std::uint8_t GARBAGE_BYTE = 0x3F;
// What line noise puts on the line (--stray-byte): a 0x55 is also what a
// pulse of noise often turns into.
inline constexpr std::uint8_t STRAY_BYTE = 0x55;
inline constexpr std::size_t GARBAGE_LENGTH = 3;
inline constexpr std::uint8_t CORRUPTION_MASK = 0x01;

enum class FrameStatus { ok, bad_check, protected_area, unknown_code, ignored };

std::string_view status_name(FrameStatus status);

// Ways in which the simulated device misbehaves on request.
struct Faults {
    bool silent = false;                        // commands take effect but nothing is sent
    std::optional<std::size_t> read_limit;      // bytes of each page read actually sent
    std::set<std::uint16_t> read_limit_pages;   // the pages read_limit cuts (none named: every page)
    std::set<std::uint16_t> corrupt_addresses;  // read back with CORRUPTION_MASK applied
    bool wrong_ack = false;
    bool garbage = false;             // GARBAGE_LENGTH extra bytes after every reply
    std::set<unsigned> muted_frames;  // frames (counted from 1) that take effect unanswered
    // Every frame after this many (counted from 1) takes effect unanswered,
    // as on a board whose transmit line stopped part-way.
    std::optional<unsigned> quiet_after;
    // The flash holds no application: the run command is refused and
    // nothing starts.
    bool no_application = false;
    // An application runs instead of the bootloader and answers every frame
    // with this text.
    std::optional<std::string> application_text;
    // Once the application runs, every byte that is no frame is sent back,
    // as an application's command prompt echoes what is typed.
    bool application_echo = false;
    // Once the application runs, it sends this text over and over without
    // a pause, as a board that logs as fast as its line goes.
    std::optional<std::string> application_chatter;
};

struct Outcome {
    FrameStatus status;
    std::optional<Bytes> reply;  // nullopt: the frame is not answered
    bool programmed = false;     // a page was written, which keeps the device busy
};

// The bootloader's command handling, independent of time and of the line.
class Device {
public:
    Device(const Flash& flash, Faults faults)
        : flash_(flash), faults_(std::move(faults)), application_started_(faults_.application_text.has_value()) {}

    Outcome handle(const Frame& frame);
    const Flash& flash() const { return flash_; }
    // What the running application sends unasked, over and over; empty for
    // nothing.
    std::string chatter() const {
        return application_started_ && faults_.application_chatter ? *faults_.application_chatter : std::string();
    }
    // What the application sends back for a byte that is no frame.
    std::optional<std::uint8_t> answer_to_noise(std::uint8_t byte) const {
        if (!application_started_ || !faults_.application_echo) return std::nullopt;
        return byte;
    }

private:
    Outcome obey(const Frame& frame);
    Outcome write_page(const Frame& frame);
    Outcome read_page(const Frame& frame) const;
    Outcome run_application(const Frame& frame);
    std::uint8_t read_byte(std::size_t address) const;

    Flash flash_;
    Faults faults_;
    unsigned frames_handled_ = 0;
    bool application_started_ = false;
};

}  // namespace bootsim
