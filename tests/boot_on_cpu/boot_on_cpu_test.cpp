// The image vorlaFlash leaves on the device, run on an AVR instruction-set
// simulator: from reset through the bootloader's jump at word 0, a stand-in
// for the bootloader, and the relocated jump at 0x06BE into the application,
// which must then print its text on the UART.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/hex_text.hpp"
#include "support/process.hpp"
#include "support/sample_applications.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr int BOOTLOADER_START = 0x06C0;
constexpr int FLASH_SIZE = 0x0800;
constexpr int APPLICATION_VECTOR = 0x06BE;
constexpr std::uint16_t BOOTLOADER_JUMP = 0xC35F;
constexpr const char* MCU = "attiny2313";
constexpr const char* CPU_FREQUENCY = "7372800";  // the UART divisors of the applications assume it
constexpr auto CPU_RUN_LIMIT = std::chrono::milliseconds(1500);
constexpr const char* FAST = "-b115200";
constexpr const char* NO_LINE_DELAYS = "--instant";  // the line's timing is not what is tested here
const std::string TESTS_DIR = VORLA_SOURCE_DIR "/tests/boot_on_cpu/";

std::uint16_t word_at(const Flash& flash, int address) {
    return static_cast<std::uint16_t>(flash[address] | flash[address + 1] << 8);
}

void put_word(Flash& flash, int address, std::uint16_t word) {
    flash[address] = static_cast<std::uint8_t>(word & 0xFF);
    flash[address + 1] = static_cast<std::uint8_t>(word >> 8);
}

std::string word_text(std::uint16_t word) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", word);
    return text;
}

// simavr takes a separate chunk high in flash for a bootloader and starts
// there; one chunk over the whole flash makes the CPU start at word 0.
std::string write_cpu_image(const TempDir& dir, const std::string& name, const Flash& flash) {
    return dir.write(name, intel_hex({{0, flash}}));
}

// simavr echoes the UART line by line on its standard error, in colour codes
// and with control characters shown as '.'.
ProcessResult run_on_cpu(const std::string& hex) {
    return run_process({"simavr", "-m", MCU, "-f", CPU_FREQUENCY, hex}, CPU_RUN_LIMIT);
}

bool printed(const ProcessResult& cpu, const std::string& text) { return cpu.err.find(text) != std::string::npos; }

class BootOnCpu : public ::testing::TestWithParam<Application> {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;

    ProcessResult run_tool(SimulatedDevice& device, std::vector<std::string> arguments) {
        const PortMapping port = tool.connect(device);
        arguments.insert(arguments.begin(), {port.argument(), FAST});
        return tool.run(arguments);
    }

    // The device's flash after vorlaFlash has written `hex` into it.
    Flash flash_written_by_tool(const std::string& hex) {
        SimulatedDevice device({NO_LINE_DELAYS});
        const ProcessResult result = run_tool(device, {hex});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return device.stop();
    }

    // The whole flash as vorlaFlash reads it back from a device started with `flash`.
    Flash flash_read_back_by_tool(const Flash& flash) {
        const std::string flash_in = dir.file("device_in.bin"), hex = dir.file("read_back.hex");
        write_flash_file(flash_in, flash);
        SimulatedDevice device({NO_LINE_DELAYS, "--flash-in", flash_in});
        const ProcessResult result = run_tool(device, {"-B", "-rp", hex});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        device.stop();
        return flash_of_hex_file(hex);
    }

    Flash stand_in_bootloader() {
        const std::string link_address = "-Wl,--section-start=.text=" + std::to_string(BOOTLOADER_START);
        return read_flash_file(build_for_target(dir, "stand_in", TESTS_DIR + "stand_in_bootloader.S",
                                                {"-nostartfiles", link_address}, "binary"));
    }
};

TEST_P(BootOnCpu, WrittenImageBootsThroughTheBootloader) {
    const Application& app = GetParam();
    const std::string app_hex = build_application(dir, app);
    ASSERT_FALSE(HasFatalFailure());

    // The application as built, from its own reset vector: the fixture works,
    // and the simulator wraps a jump below word 0 round the end of the flash.
    const Flash as_built = flash_of_hex_file(app_hex);
    ASSERT_EQ(word_text(word_at(as_built, 0)), word_text(app.reset_word));
    const ProcessResult alone = run_on_cpu(write_cpu_image(dir, "alone.hex", as_built));
    ASSERT_TRUE(printed(alone, app.text)) << alone.out << alone.err;

    // Device -> file -> device: what one device holds, read back from another
    // started with it, is the same to the byte.
    const Flash written = flash_written_by_tool(app_hex);
    const Flash read_back = flash_read_back_by_tool(written);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(hex_bytes(read_back), hex_bytes(written));

    EXPECT_EQ(word_text(word_at(read_back, 0)), word_text(BOOTLOADER_JUMP));
    EXPECT_EQ(word_text(word_at(read_back, APPLICATION_VECTOR)), word_text(app.relocated_word));

    const Flash bootloader = stand_in_bootloader();
    ASSERT_EQ(bootloader.size(), static_cast<std::size_t>(FLASH_SIZE - BOOTLOADER_START));
    Flash image = read_back;
    std::copy(bootloader.begin(), bootloader.end(), image.begin() + BOOTLOADER_START);
    const ProcessResult booted = run_on_cpu(write_cpu_image(dir, "booted.hex", image));
    EXPECT_TRUE(printed(booted, app.text)) << booted.out << booted.err;

    // The same image with the jump copied to 0x06BE as it was, its offset not
    // adjusted: the CPU must keep running without ever printing the text.
    put_word(image, APPLICATION_VECTOR, app.reset_word);
    const ProcessResult misrouted = run_on_cpu(write_cpu_image(dir, "misrouted.hex", image));
    EXPECT_TRUE(misrouted.timed_out) << misrouted.out << misrouted.err;
    EXPECT_FALSE(printed(misrouted, app.text)) << misrouted.err;
}

INSTANTIATE_TEST_SUITE_P(Applications, BootOnCpu, ::testing::ValuesIn(SAMPLE_APPLICATIONS),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorla
