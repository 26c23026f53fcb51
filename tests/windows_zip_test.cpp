// The zip for Windows: one folder with the program, the README and the
// license, and the program in it runs under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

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

}  // namespace
}  // namespace vorla
