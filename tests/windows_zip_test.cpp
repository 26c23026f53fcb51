// The zip for Windows: one folder with the program, the README and the
// license, and the program in it runs under Wine; the program's version and
// manifest as a resource tool reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr auto PACKAGE_LIMIT = std::chrono::minutes(5);
const std::string FOLDER = "vorlaFlash-" VORLA_VERSION "-win64";

TEST(WindowsZip, HoldsTheProgramReadmeAndLicenseAndRunsUnderWine) {
    TempDir dir;
    const ProcessResult packed = run_process(
        {"cpack", "--config", VORLA_WINDOWS_BUILD_DIR "/CPackConfig.cmake", "-G", "ZIP", "-B", dir.file("out")},
        PACKAGE_LIMIT);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    const std::string zip = dir.file("out/" + FOLDER + ".zip");

    std::set<std::string> files;
    std::istringstream listing(run_process({"cmake", "-E", "tar", "tf", zip}).out);
    for (std::string entry; std::getline(listing, entry);)
        if (!entry.ends_with('/')) files.insert(entry);
    EXPECT_EQ(files, (std::set<std::string>{FOLDER + "/LICENSE", FOLDER + "/README.md", FOLDER + "/vorlaFlash.exe"}));

    const std::string unpacked = dir.file("unpacked");
    std::filesystem::create_directory(unpacked);
    run_or_fail({"cmake", "-E", "chdir", unpacked, "cmake", "-E", "tar", "xf", zip});
    const std::string exe = unpacked + "/" + FOLDER + "/vorlaFlash.exe";
    EXPECT_EQ(read_file(exe), read_file(VORLA_WINDOWS_BUILD_DIR "/vorlaFlash.exe")) << "the build's own program";

    const ProcessResult usage = run_process({"wine", exe, "-h"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(without_carriage_returns_before_newlines(usage.out), run_process({VORLAFLASH_PATH, "-h"}).out);
}

// The bytes of the program's resource section, as the toolchain's objdump
// dumps them: " offset hex hex hex hex  text" a line.
std::string resource_section(const std::string& exe) {
    const ProcessResult dump = run_process({"x86_64-w64-mingw32-objdump", "-s", "-j", ".rsrc", exe});
    EXPECT_EQ(dump.status, 0) << dump.err;
    std::string bytes;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(' ')) continue;
        std::istringstream words(line.substr(0, line.find("  ", 1)));
        std::string word;
        words >> word;  // the offset
        while (words >> word)
            for (std::size_t i = 0; i + 1 < word.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// A version resource's strings are UTF-16LE, name and value each ended by NUL
// and the value aligned to four bytes.
std::string utf16(const std::string& ascii) {
    std::string wide;
    for (const char c : ascii) wide += {c, '\0'};
    return wide;
}

TEST(WindowsProgram, CarriesItsVersionAndManifest) {
    const std::string resources = resource_section(VORLA_WINDOWS_BUILD_DIR "/vorlaFlash.exe");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"ProductName", "vorlaFlash"},
             {"ProductVersion", VORLA_VERSION},
             {"FileVersion", VORLA_VERSION},
             {"FileDescription", "Flash programmer for ATtiny2313-class AVRs"},
             {"OriginalFilename", "vorlaFlash.exe"}}) {
        const std::size_t at = resources.find(utf16(name));
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_NE(resources.substr(at, 200).find(utf16(value)), std::string::npos) << name << " " << value;
    }
    for (const char* setting :
         {R"(level="asInvoker")", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
          "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
          "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>"})
        EXPECT_NE(resources.find(setting), std::string::npos) << setting;
}

}  // namespace
}  // namespace vorla
