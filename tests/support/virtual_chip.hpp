#pragma once
// The virtual chip (an ATtiny2313 on libsimavr running the real bootloader
// firmware) as a child process on its own pseudo-terminal, with its log and
// its final flash.
#include <chrono>
#include <string>
#include <vector>

#include "support/device_process.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"

namespace vorla::testing {

// The firmware's image (the jump at word 0 and the bootloader) for one rate.
std::string bootloader_image(int baud_rate);

// How the board around the chip is wired to the port's modem lines.
struct BoardWiring {
    // The port has DTR and RTS (the modem-line library answers for the pty);
    // without them the port refuses every modem-line request, as a pty does.
    bool modem_lines = false;
    std::string auto_reset = "none";  // the circuit's line: "dtr", "rts" or "none"
};

class VirtualChip {
public:
    // `flash_in`: the bootloader image alone, or a whole flash (.hex or raw);
    // `options`: the chip's own (--high-fuse HEX, --line-fault KIND, ...);
    // `wiring`: its modem lines and auto-reset circuit.
    explicit VirtualChip(const std::string& flash_in, const std::vector<std::string>& options = {},
                         const BoardWiring& wiring = {});
    // A chip whose code broke a rule of the datasheet (see broken_rules)
    // fails the test, unless the test said it judges them itself.
    ~VirtualChip();
    VirtualChip(const VirtualChip&) = delete;
    VirtualChip& operator=(const VirtualChip&) = delete;

    const std::string& terminal() const { return process_.terminal(); }
    // An external reset: the firmware starts again, the flash stays.
    void reset() const;
    // The power switched off and on again, or on after a power cut: the
    // flash stays, everything else starts as at power-up.
    void power_on() const;
    // The chip's process gets no processor time until resumed, as on a host
    // busy with other work; a real chip's clock runs on regardless.
    void pause_process() const;
    void resume_process() const;
    // Ends the chip and returns its flash.
    Flash stop();
    std::string log_text() const;
    // The rules the code on the chip broke so far, as the chip logs them
    // ("z-low-bits: page erase with Z = 06be: ... (pc 0752)"), in order.
    std::vector<std::string> broken_rules() const;
    // This test expects broken rules and judges them itself.
    void judge_broken_rules_myself() { rules_judged_by_test_ = true; }
    // Waits until the log holds `text`; false if it did not within `limit`.
    bool await_log(const std::string& text, std::chrono::milliseconds limit) const;
    // What the program that opens the port needs in its environment to reach
    // the board's modem lines: nothing unless the wiring has them.
    std::vector<std::string> modem_environment() const;

private:
    TempDir dir_;
    BoardWiring wiring_;
    bool rules_judged_by_test_ = false;
    DeviceProcess process_;
};

}  // namespace vorla::testing
