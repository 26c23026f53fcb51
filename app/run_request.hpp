#pragma once
// What one run is asked to do: the one value every face hands the run (the
// command line's, the page's), settled before any port is touched.
#include <optional>
#include <string>

#include "image/flash_image.hpp"

namespace vorla {

constexpr int DEFAULT_BAUD_RATE = 19200;
constexpr const char* DEFAULT_PORT_TEXT = "9";
// The start-up time -R waits for after the reset pulse. The README's fuses
// (low fuse 0xFD: crystal oscillator, CKSEL0 1, SUT 11) make an ATtiny2313
// start 14 CK + 65 ms after reset (the watchdog oscillator's 65 ms at 5 V,
// about 69 ms at 3 V), on top of 16K CK (2.2 ms at 7.3728 MHz) for the
// crystal: some 71 ms at worst. 100 ms leaves about 30 ms for the watchdog
// oscillator's spread with temperature and supply.
constexpr int DEFAULT_RESET_WAIT_MS = 100;

struct RunRequest {
    std::string port_text = DEFAULT_PORT_TEXT;
    int baud_rate = DEFAULT_BAUD_RATE;
    FlashRange range;
    bool boot = false;         // send the run command last
    bool read_back = false;    // read the device into the file
    bool verify_only = false;  // skip the write pass
    std::optional<std::string> file_name;
    // -R: reset the board through DTR/RTS first, then wait this long.
    std::optional<int> reset_wait_ms;
    // -P: the fixed pauses for every bootloader, ours too, and no read to
    // identify it.
    bool fixed_pauses = false;
    // -m: copy what the board sends to standard output after the run, at
    // this rate.
    std::optional<int> monitor_rate;
    // False for a run that only watches the line (-m with no file or -r,
    // with or without -R):
    // a running application is not sent the sync bytes.
    bool send_sync = true;
};

}  // namespace vorla
