// examples/Makefile as a user without avr-gcc meets it: `make flash` takes
// the shipped hello_uart.hex as it is, and RESET says whether -R is given.
// Run on a copy, with a source newer than its HEX file as a checkout may
// leave it, and `echo` standing in for the tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr const char* NO_COMPILER = "CC=no-such-avr-gcc";

class ExamplesMakefile : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"Makefile", "hello_uart.c", "hello_uart.hex"})
            std::filesystem::copy_file(std::string(VORLA_SOURCE_DIR "/examples/") + name, dir.file(name));
        shipped = read_text(dir.file("hello_uart.hex"));
        const auto now = std::filesystem::file_time_type::clock::now();
        std::filesystem::last_write_time(dir.file("hello_uart.hex"), now - std::chrono::hours(1));
        std::filesystem::last_write_time(dir.file("hello_uart.c"), now);
    }

    ProcessResult make_flash(const std::vector<std::string>& settings) {
        std::vector<std::string> command = {"make",   "--no-print-directory", "-C", dir.path(), "flash",
                                            "PORT=3", "VORLAFLASH=echo"};
        command.insert(command.end(), settings.begin(), settings.end());
        return run_process(command);
    }

    static std::string read_text(const std::string& path) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        std::string text;
        for (int c; file && (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
        if (file) std::fclose(file);
        return text;
    }

    TempDir dir;
    std::string shipped;
};

TEST_F(ExamplesMakefile, FlashesTheShippedHexWithoutTheCompiler) {
    const struct {
        std::string reset;
        std::string tool_line;  // what `echo` printed for the tool
    } rows[] = {
        {"RESET=", "-c3 -b19200 hello_uart.hex\n"},      {"RESET=0", "-c3 -b19200 hello_uart.hex\n"},
        {"RESET=false", "-c3 -b19200 hello_uart.hex\n"}, {"RESET=no", "-c3 -b19200 hello_uart.hex\n"},
        {"RESET=1", "-c3 -b19200 -R hello_uart.hex\n"},  {"RESET=yes", "-c3 -b19200 -R hello_uart.hex\n"},
    };
    for (const auto& row : rows) {
        const ProcessResult result = make_flash({NO_COMPILER, row.reset});
        EXPECT_EQ(result.status, 0) << row.reset << ": " << result.err;
        EXPECT_TRUE(result.out.ends_with(row.tool_line)) << row.reset << ": " << result.out;
        EXPECT_EQ(read_text(dir.file("hello_uart.hex")), shipped) << row.reset << ": the tracked file was rebuilt";
        EXPECT_FALSE(std::filesystem::exists(dir.file("hello_uart.elf"))) << row.reset;
    }
    // A value that is neither is not guessed.
    const ProcessResult unclear = make_flash({NO_COMPILER, "RESET=maybe"});
    EXPECT_NE(unclear.status, 0);
    EXPECT_NE(unclear.err.find("RESET=maybe: give RESET=1 or RESET=0"), std::string::npos) << unclear.err;
}

}  // namespace
}  // namespace vorla
