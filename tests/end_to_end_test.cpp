// The real vorlaFlash binary against the simulated device over a
// pseudo-terminal, natively or as the Windows build under Wine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "support/hex_text.hpp"
#include "support/simulated_device.hpp"
#include "support/target.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr const char* FAST = "-b115200";
const std::string SAMPLE_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";

// What a clean write and verify of `pages` prints.
std::string write_and_verify_output(const std::vector<int>& pages) {
    std::string out;
    for (int page : pages) out += "ACK=41(A)\n" + format("Writing ... %04x\r", page);
    out += "\n";
    for (int page : pages) out += format("Verifying ... %04x\r", page);
    return out + "Verify Ok.\n";
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The sample application as the device must hold it after a write: its bytes
// from an independent HEX reader, the jump at 0 moved to 0x06BE.
Flash expected_sample_flash(const Flash& device_before) {
    Flash image = flash_of_hex_file(SAMPLE_HEX);
    EXPECT_EQ(image[0], 0x12);  // rjmp +0x12 words: the table's known case
    EXPECT_EQ(image[1], 0xC0);
    image[0] = 0x5F;
    image[1] = 0xC3;
    image[0x06BE] = 0xB3;
    image[0x06BF] = 0xCC;
    Flash expected = device_before;
    for (int page : used_pages(image, APPLICATION_END))
        std::copy(image.begin() + page, image.begin() + page + PAGE, expected.begin() + page);
    return expected;
}

Flash default_device_flash() {
    SimulatedDevice device;
    return device.stop();
}

class EndToEnd : public ::testing::Test {
protected:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;

    // Runs the tool against a fresh device with `device_options`.
    ProcessResult run(SimulatedDevice& device, std::vector<std::string> arguments) {
        const PortMapping port = tool.connect(device);
        arguments.insert(arguments.begin(), port.argument());
        return tool.run(arguments);
    }
    std::string sample_flash_file() {
        const std::string path = dir.file("sample.bin");
        write_flash_file(path, expected_sample_flash(default_device_flash()));
        return path;
    }
};

// ---- the link alone -------------------------------------------------------

TEST_F(EndToEnd, BootAloneSendsSyncAndRunFrame) {
    SimulatedDevice device;
    const ProcessResult result = run(device, {"-r"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    device.stop();
    EXPECT_EQ(device.log_text(), std::string(SYNC_LINES) + "frame 62 78 03 00 00 fd -> ok\ntx 52\n");
}

TEST_F(EndToEnd, BootWaitsOutTheBudgetOfASilentDevice) {
    SimulatedDevice device({"--silent"});
    const ProcessResult result = run(device, {"-r"});
    EXPECT_EQ(result.status, 0);
    EXPECT_GE(result.seconds, 1.999);
}

TEST_F(EndToEnd, ReadBackWithoutFileOnlySyncs) {
    SimulatedDevice device;
    const ProcessResult result = run(device, {"-rp"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    device.stop();
    EXPECT_EQ(device.log_text(), SYNC_LINES);
}

TEST_F(EndToEnd, PValueIsNotAPortTheDefaultCom9Is) {
    if (!tool.under_wine()) {
        struct stat info;
        if (::stat("/dev/ttyS8", &info) == 0) GTEST_SKIP() << "this machine has a COM9";
        const ProcessResult result = tool.run({"-p5"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Can't Open COM Port (COM9:).\nThe port does not exist.\n" + tool.port_list());
        return;
    }
    SimulatedDevice device;
    const PortMapping com9 = tool.connect(device, 9);
    const ProcessResult result = tool.run({"-p5"});
    EXPECT_EQ(result.status, 0);
    device.stop();
    EXPECT_EQ(device.log_text(), SYNC_LINES);
}

TEST_F(EndToEnd, PortThatCannotBeOpened) {
    const std::string long_text(300, '1');
    const struct {
        std::string port_argument;
        std::string named;
    } cases[] = {
        {"-c77", "COM77"},
        {"-c12", "COM12"},
        {"-c", "COM"},
        {"-c" + long_text, "COM" + long_text},
    };
    for (const auto& c : cases) {
        const ProcessResult result = tool.run({c.port_argument, "-r"});
        EXPECT_EQ(result.status, 1) << c.named;
        EXPECT_EQ(result.out, "") << c.named;
        EXPECT_EQ(result.err, "Can't Open COM Port (" + c.named + ":).\nThe port does not exist.\n" + tool.port_list());
    }
}

TEST_F(EndToEnd, UsageWithoutWork) {
    const char* usage =
        "* vorlaFlash Ver 0.1 (Jun 13 2009)\n"
        "Usage is\n"
        "  vorlaFlash.exe  [Options] hexfile.hex\n"
        "Options\n"
        "  -rp         ...  Read Flash.\n"
        "  -w          ...  Write Flash.\n"
        "  -v          ...  Verify Flash.\n"
        "  -r          ...  Boot.\n"
        "\n"
        "  -p<comPortNum>  ...  Select serial port number.\n"
        "  -b<BaudRate>    ...  Select baudrate(Default=19200).\n";
    const std::vector<std::vector<std::string>> cases = {{}, {"-h", "-r", "app.hex"}, {"-c3"}, {"-B"}, {"-v"}, {"-w"}, {"-i"}};
    for (const auto& arguments : cases) {
        const ProcessResult result = tool.run(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.err, "");
    }
}

// ---- write and verify -----------------------------------------------------

TEST_F(EndToEnd, WritesAndVerifiesARealApplication) {
    const Flash before = default_device_flash();
    SimulatedDevice device;
    const ProcessResult result = run(device, {SAMPLE_HEX});
    const Flash after = device.stop();
    const Flash expected = expected_sample_flash(before);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, write_and_verify_output(used_pages(expected, APPLICATION_END)));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(std::equal(after.begin() + APPLICATION_END, after.end(), before.begin() + APPLICATION_END))
        << "the bootloader area must stay untouched";
}

// Spellings that must do exactly what the plain file name does.
TEST_F(EndToEnd, EquivalentCommandLinesWriteTheSame) {
    const Flash expected = expected_sample_flash(default_device_flash());
    const std::string out = write_and_verify_output(used_pages(expected, APPLICATION_END));
    const std::vector<std::vector<std::string>> cases = {
        {FAST, "-w", SAMPLE_HEX}, {FAST, SAMPLE_HEX, "-v"}, {FAST, "-i", "x", SAMPLE_HEX}, {FAST, "-rx", SAMPLE_HEX}};
    for (const auto& arguments : cases) {
        SimulatedDevice device;
        const ProcessResult result = run(device, arguments);
        EXPECT_EQ(result.status, 0) << arguments[1];
        EXPECT_EQ(result.out, out) << arguments[1];
        EXPECT_EQ(device.stop(), expected) << arguments[1];
        EXPECT_EQ(device.log_text().find("62 78 03"), std::string::npos) << "no run command";
    }
}

TEST_F(EndToEnd, VerifyOnlyWritesNothing) {
    const Flash before = default_device_flash();
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, "-v", SAMPLE_HEX});
    EXPECT_EQ(device.stop(), before);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count_of(device.log_text(), "frame 62 78 01"), 0);
    EXPECT_EQ(result.out.rfind("\n", 0), 0u) << "the verify pass starts with a newline";
    EXPECT_NE(result.out.find("Verify Error in 0002 : write 22 != read ff\n"), std::string::npos) << result.out;
}

TEST_F(EndToEnd, VerifyOnlyOfMatchingDevicePasses) {
    SimulatedDevice device({"--flash-in", sample_flash_file()});
    const ProcessResult result = run(device, {FAST, "-v", SAMPLE_HEX});
    EXPECT_EQ(result.status, 0);
    std::string expected_out = "\n";
    for (int page : used_pages(device.stop(), APPLICATION_END)) expected_out += format("Verifying ... %04x\r", page);
    EXPECT_EQ(result.out, expected_out + "Verify Ok.\n");
}

TEST_F(EndToEnd, BootCommandComesLast) {
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, "-r", SAMPLE_HEX});
    EXPECT_EQ(result.status, 0);
    device.stop();
    const std::vector<std::string> log = device.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "frame 62 78 03 00 00 fd -> ok");
    EXPECT_EQ(log.back(), "tx 52");
    EXPECT_EQ(count_of(device.log_text(), "62 78 03"), 1);
}

TEST_F(EndToEnd, EndRecordOnlyTouchesPageZero) {
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, dir.write("empty.hex", ":00000001FF\n")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, write_and_verify_output({0}));
    device.stop();
    std::string data = "5f c3";
    for (int i = 2; i < PAGE; ++i) data += " ff";
    EXPECT_EQ(device.log_text(), std::string(SYNC_LINES) + "frame 62 78 01 00 00 fb data " + data +
                                     " -> ok\ntx 41\nframe 62 78 02 00 00 fe -> ok\ntx " + data + "\n");
}

TEST_F(EndToEnd, ThreeDifferingBytes) {
    SimulatedDevice device({"--corrupt", "0x0042,0x0045,0x005f"});
    const ProcessResult result = run(device, {FAST, "-r", SAMPLE_HEX});
    const Flash image = flash_of_hex_file(SAMPLE_HEX);
    EXPECT_EQ(result.status, 1);
    const std::string errors = format("Verify Error in 0042 : write %02x", image[0x42]) +
                               format(" != read %02x\n", image[0x42] ^ 1);
    EXPECT_NE(result.out.find(errors), std::string::npos) << result.out;
    EXPECT_EQ(count_of(result.out, "Verify Error in "), 3);
    EXPECT_TRUE(result.out.ends_with("Verify Error. errors=3\n")) << result.out;
    device.stop();
    EXPECT_TRUE(device.log_text().ends_with("frame 62 78 03 00 00 fd -> ok\ntx 52\n")) << "run command still sent";
}

TEST_F(EndToEnd, SilentDeviceNeverVerifiesOk) {
    SimulatedDevice device({"--silent"});
    const ProcessResult result = run(device, {FAST, dir.write("empty.hex", ":00000001FF\n")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("Verify Ok."), std::string::npos);
    EXPECT_NE(result.out.find("ACK=ffffffff(\xff)\n"), std::string::npos);
    EXPECT_NE(result.out.find("rs232c TIMEOUT!\n"), std::string::npos);
    EXPECT_TRUE(result.out.ends_with("Verify Error. errors=32\n")) << result.out;
}

TEST_F(EndToEnd, MissingInputFileIsReportedAfterThePortOpened) {
    SimulatedDevice device;
    const std::string missing = dir.file("missing.hex");
    const ProcessResult result = run(device, {missing});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Fatal: can't open file:" + missing + "\n");
    device.stop();
    EXPECT_EQ(device.log_text(), SYNC_LINES);
}

TEST_F(EndToEnd, BootloaderAreaDataIsNotWrittenButReported) {
    SimulatedDevice device;
    const std::string hex = dir.write("big.hex", intel_hex({{0x0000, {0x12, 0xC0}}, {0x06D0, {0x11, 0x22}}}));
    const ProcessResult result = run(device, {FAST, hex});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Warning: HEX data at 06d0 and above lies in the bootloader area and is not written\n");
    device.stop();
    EXPECT_EQ(count_of(device.log_text(), "frame 62 78 01"), 2);  // page 0 and the moved jump's page
}

// The Windows console hands patterns over unexpanded; the tool's start-up
// expands them as the users' shells on other systems do.
TEST_F(EndToEnd, WildcardPatternNamesTheMatchingFile) {
    if (!tool.under_wine()) GTEST_SKIP() << "the shell expands patterns here";
    dir.write("sample.hex", read_file(SAMPLE_HEX));
    SimulatedDevice device;
    const ProcessResult result = run(device, {FAST, dir.file("samp*.hex")});
    const Flash expected = expected_sample_flash(default_device_flash());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, write_and_verify_output(used_pages(expected, APPLICATION_END)));
    EXPECT_EQ(device.stop(), expected);
}

TEST_F(EndToEnd, PatternWithoutMatchStaysAsTyped) {
    SimulatedDevice device;
    const std::string pattern = dir.file("nothing*.hex");
    const ProcessResult result = run(device, {FAST, pattern});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Fatal: can't open file:" + pattern + "\n");
}

// ---- read-back --------------------------------------------------------------

TEST_F(EndToEnd, ReadBackSpellingsGiveTheSameFile) {
    const std::string flash_in = sample_flash_file();
    std::string first;
    for (const char* option : {"-rp", "-re", "-rf", "-rpx"}) {
        SimulatedDevice device({"--flash-in", flash_in});
        const std::string out = dir.file(std::string("out") + option + ".hex");
        const ProcessResult result = run(device, {FAST, option, out});
        EXPECT_EQ(result.status, 0) << option;
        EXPECT_EQ(result.err, "Reading...\n");
        std::string progress;
        for (int page = 0; page < APPLICATION_END; page += PAGE) progress += format("%04x\r", page);
        EXPECT_EQ(result.out, progress);
        const std::string text = read_file(out);
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << option;
        Flash application = device.stop();
        std::fill(application.begin() + APPLICATION_END, application.end(), 0xFF);
        EXPECT_EQ(flash_of_hex_file(out), application) << option;
    }
    EXPECT_TRUE(first.starts_with(":020000040000FA\n:100000005FC3"));
    EXPECT_TRUE(first.ends_with(":00000001FF\n"));
    EXPECT_EQ(first.find('\r'), std::string::npos);
}

TEST_F(EndToEnd, WholeFlashReadBack) {
    SimulatedDevice device({"--flash-in", sample_flash_file()});
    const std::string out = dir.file("all.hex");
    const ProcessResult result = run(device, {FAST, "-B", "-rp", out});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(flash_of_hex_file(out), device.stop());
    EXPECT_EQ(count_of(device.log_text(), "frame 62 78 02"), FLASH_SIZE / PAGE);
    EXPECT_NE(device.log_text().find("frame 62 78 02 c0 06 38 -> ok"), std::string::npos);
}

TEST_F(EndToEnd, ErasedDeviceGivesOnlyFirstAndLastLine) {
    const std::string erased = dir.file("erased.bin");
    write_flash_file(erased, Flash(FLASH_SIZE, 0xFF));
    SimulatedDevice device({"--flash-in", erased});
    const std::string out = dir.file("out.hex");
    EXPECT_EQ(run(device, {FAST, "-rp", out}).status, 0);
    EXPECT_EQ(read_file(out), ":020000040000FA\n:00000001FF\n");
}

TEST_F(EndToEnd, OutputFileFailures) {
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {
        {dir.file("no/such/dir/out.hex"), "Fatal: can't create file:" + dir.file("no/such/dir/out.hex") + "\n"}};
    // A full disk on demand exists only natively; Wine's file layer does not
    // pass the device's error on.
    if (!tool.under_wine()) cases.push_back({"/dev/full", "Fatal: can't write file:/dev/full\n"});
    for (const auto& c : cases) {
        SimulatedDevice device;
        const ProcessResult result = run(device, {FAST, "-rp", c.path});
        EXPECT_EQ(result.status, 1) << c.path;
        EXPECT_EQ(result.err, "Reading...\n");
        EXPECT_TRUE(result.out.ends_with(c.message)) << result.out;
    }
}

TEST_F(EndToEnd, SilentDeviceReadBackFails) {
    SimulatedDevice device({"--silent"});
    const std::string out = dir.file("out.hex");
    const ProcessResult result = run(device, {FAST, "-rp", out});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(count_of(result.out, "rs232c TIMEOUT!\n"), APPLICATION_END / PAGE);
    EXPECT_TRUE(result.out.ends_with("Read Error. pages not read=54\n")) << result.out;
    EXPECT_EQ(read_file(out), ":020000040000FA\n:100000005FC3FFFFFFFFFFFFFFFFFFFFFFFFFFFFDC\n:00000001FF\n");
}

}  // namespace
}  // namespace vorla
