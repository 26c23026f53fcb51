#pragma once
// The applications that prove a flashed image boots: each prints a known
// text on the UART (19200 Bd at the board's 7.3728 MHz), and each starts with
// a reset vector the tool must relocate in its own way. Built by the tests
// themselves with avr-gcc.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vorla::testing {

struct Application {
    std::string name;
    std::string source;
    std::vector<std::string> build_options;
    std::string text;  // printed on the UART once it runs
    std::uint16_t reset_word;
    std::uint16_t relocated_word;  // worked out by hand from reset_word
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const Application& app, std::ostream* out);

extern const std::vector<Application> SAMPLE_APPLICATIONS;

// The ELF of `source` built for the target, converted by avr-objcopy to
// `format` ("ihex", "binary"); returns the output's path.
std::string build_for_target(const TempDir& dir, const std::string& name, const std::string& source,
                             const std::vector<std::string>& options, const std::string& format);

// The application's Intel HEX file, built into `dir`.
std::string build_application(const TempDir& dir, const Application& app);

}  // namespace vorla::testing
