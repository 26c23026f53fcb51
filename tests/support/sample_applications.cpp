#include "support/sample_applications.hpp"

#include <utility>

#include "support/process.hpp"

namespace vorla::testing {

namespace {

constexpr const char* MCU = "attiny2313";
const std::string BOOT_ON_CPU_DIR = VORLA_SOURCE_DIR "/tests/boot_on_cpu/";

// An assembly application whose reset vector is `entry` and which prints `text`.
Application text_application(std::string name, const std::string& entry, std::string text, std::uint16_t reset_word,
                             std::uint16_t relocated_word) {
    std::vector<std::string> options{"-nostartfiles", "-D" + entry, "-DTEXT=\"" + text + "\\r\\n\""};
    return {std::move(name), BOOT_ON_CPU_DIR + "uart_text_app.S", std::move(options), std::move(text), reset_word,
            relocated_word};
}

}  // namespace

void PrintTo(const Application& app, std::ostream* out) { *out << app.name; }

const std::vector<Application> SAMPLE_APPLICATIONS = {
    // The C start-up code: rjmp over the 19-word vector table to word 0x13.
    {"HelloUartC", VORLA_SOURCE_DIR "/examples/hello_uart.c", {"-Os"}, "hello from vorlaFlash", 0xC012, 0xCCB3},
    // rjmp to word 0x300 as -0x101 words from word 0, wrapping below 0; from
    // word 0x35F the jump is -0x460 words and wraps as well.
    text_application("BackwardWrappingRjmp", "ENTRY_BACKWARD_RJMP", "wrapped backward rjmp", 0xCEFF, 0xCBA0),
    // rcall to word 0x300 comes back as an rjmp of -0x60 words from 0x35F.
    text_application("RcallEntry", "ENTRY_RCALL", "entered by rcall", 0xD2FF, 0xCFA0),
};

std::string build_for_target(const TempDir& dir, const std::string& name, const std::string& source,
                             const std::vector<std::string>& options, const std::string& format) {
    const std::string elf = dir.file(name + ".elf"), output = dir.file(name + "." + format);
    std::vector<std::string> compile{"avr-gcc", "-mmcu=" + std::string(MCU)};
    compile.insert(compile.end(), options.begin(), options.end());
    compile.insert(compile.end(), {"-o", elf, source});
    run_or_fail(compile);
    run_or_fail({"avr-objcopy", "-O", format, elf, output});
    return output;
}

std::string build_application(const TempDir& dir, const Application& app) {
    return build_for_target(dir, app.name, app.source, app.build_options, "ihex");
}

}  // namespace vorla::testing
