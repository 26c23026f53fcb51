#pragma once
// An ATtiny2313 on libsimavr with what the stock core lacks for running a
// bootloader: a self-programming unit that behaves like the silicon's, and
// access to the UART's line format and receive buffer.

#include "board_basics.hpp"
#include "fuses.hpp"
#include "line_settings.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vchip {

using Cycles = std::uint64_t;

// A crystal that divides into every standard rate exactly.
inline constexpr std::uint32_t CLOCK_HZ = 7'372'800;

// A character the firmware wrote to UDR, with the UART's setting at that
// moment (the firmware may change it before the character has left).
struct Transmission {
    Cycles cycle;
    std::uint8_t byte;
    bootsim::CharacterFormat format;
    bool from_application;  // sent by code below the bootloader area
};

// What the flash has just finished on a page.
enum class FlashOperation { page_erased, page_written };

// A page erase or write as it completes: the page as it was before, and the
// page as the flash now holds it, which a watch may change (a write that went
// wrong, an operation the power cut short).
struct PageProgramming {
    FlashOperation operation;
    unsigned address;
    std::array<std::uint8_t, bootsim::PAGE_SIZE> before;
    std::span<std::uint8_t, bootsim::PAGE_SIZE> page;
    Cycles began;  // when the CPU halted for it
};

class Chip {
public:
    using TransmitSink = std::function<void(const Transmission&)>;
    // Told of every page erase and write as it completes; returning true
    // makes the power fail at that instant.
    using FlashWatch = std::function<bool(PageProgramming&)>;
    // Told of each rule of the datasheet's self-programming and watchdog
    // chapters the running code breaks: "<rule>: <what happened> (pc XXXX)",
    // the byte address of the code that broke it.
    using RuleSink = std::function<void(const std::string&)>;

    Chip(const bootsim::Flash& flash, const Fuses& fuses, TransmitSink on_transmit);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // External reset: registers and peripherals as at power-up, flash kept;
    // MCUSR tells it apart. The CPU then stands still for `delay` cycles (the
    // start-up time the fuses select) before its first instruction.
    void reset(Cycles delay = 0);
    // Every watch added is told, in the order they were added.
    void watch_flash(FlashWatch watch);
    // Where broken rules are reported (none: nowhere); kept over power-on.
    void report_broken_rules(RuleSink sink);
    // The power failed (see FlashWatch): the CPU stands still from that
    // instant and the flash keeps what it held then.
    bool without_power() const;
    // Power back on, or off and on again: the flash as it is, everything else
    // (peripherals, the cycle count) as at power-up, the registers and RAM
    // holding what they happen to.
    void power_on();
    // Runs instructions until the cycle count reaches `until`. A CPU that has
    // stopped (crashed, or slept with interrupts off) lets the time pass.
    void run_until(Cycles until);

    Cycles cycle() const;
    // How often the watchdog has reset the chip.
    std::uint64_t watchdog_resets() const;
    bool running() const;
    // Where the program counter is: the application area or the bootloader.
    bool in_application() const;

    // The UART as its registers have set it up.
    bool receiver_enabled() const;
    bootsim::CharacterFormat uart_format() const;
    Cycles cycles_per_character() const;
    // Received characters the firmware has not read yet.
    std::size_t unread_characters() const;
    // A character whose stop bit arrives `delay` cycles from now (at least
    // one): RXC rises then, and FE with it if its stop bit was low, and DOR
    // if characters after it were lost while the receive buffer was full.
    void receive(std::uint8_t byte, Cycles delay, bool framing_error = false, bool overrun = false);
    // RXD's pull-up is on: an undriven line rests high.
    bool receive_line_pulled_up() const;

    bootsim::Flash flash() const;

private:
    struct Core;
    static std::unique_ptr<Core> power_up(const bootsim::Flash& flash, const Fuses& fuses, TransmitSink on_transmit,
                                          std::vector<FlashWatch> watches, RuleSink on_rule_broken);

    std::unique_ptr<Core> core_;
};

}  // namespace vchip
