// The build as a new user meets it: a plain configure on a machine without
// GoogleTest builds and installs vorlaFlash and says what it left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;
namespace fs = std::filesystem;

constexpr auto BUILD_LIMIT = std::chrono::minutes(10);

std::vector<std::string> plain_configure(const std::string& build, std::vector<std::string> options) {
    std::vector<std::string> command{"cmake", "-S", VORLA_SOURCE_DIR,      "-B",
                                     build,   "-G", VORLA_CMAKE_GENERATOR, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"};
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(entry.path().lexically_relative(root).string());
    return files;
}

TEST(PlainBuild, WithoutGoogleTestBuildsAndInstallsTheTool) {
    TempDir dir;
    const std::string build = dir.file("build");
    const ProcessResult configure = run_process(plain_configure(build, {}), BUILD_LIMIT);
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    const std::string summary =
        "-- vorlaFlash " VORLA_VERSION
        ": vorlaFlash is built; the optional parts:\n"
        "--   the simulated device (boards/simulated_device): built\n"
        "--   the bootloader firmware (firmware/): built\n"
        "--   the virtual chip (boards/virtual_chip): built\n"
        "--   the tests (tests/): left out, missing GoogleTest (Debian: libgtest-dev libgmock-dev)"
        " (-DVORLA_BUILD_TESTS=ON makes this an error)\n"
        "--   the benchmark (bench/): left out, missing the tests, whose support code it shares"
        " (-DVORLA_BUILD_BENCHMARK=ON makes this an error)\n"
        "--   the fuzz targets (fuzz/): left out (VORLA_FUZZ=OFF)\n";
    EXPECT_NE(configure.out.find(summary), std::string::npos) << configure.out;

    const ProcessResult built = run_process({"cmake", "--build", build, "--parallel", "2"}, BUILD_LIMIT);
    ASSERT_EQ(built.status, 0) << built.out << built.err;

    const std::string prefix = dir.file("prefix");
    const ProcessResult installed = run_process({"cmake", "--install", build, "--prefix", prefix});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(
        files_under(prefix),
        (std::set<std::string>{"bin/vorlaFlash", "share/doc/vorlaflash/README.md", "share/doc/vorlaflash/changelog.gz",
                               "share/doc/vorlaflash/copyright", "share/man/man1/vorlaFlash.1.gz"}));
    const ProcessResult usage = run_process({prefix + "/bin/vorlaFlash", "-h"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out, run_process({VORLAFLASH_PATH, "-h"}).out);
}

TEST(PlainBuild, AskingForTheTestsWithoutGoogleTestIsAnError) {
    TempDir dir;
    const ProcessResult configure = run_process(plain_configure(dir.file("build"), {"-DVORLA_BUILD_TESTS=ON"}));
    EXPECT_NE(configure.status, 0);
    // CMake wraps the lines of its error messages.
    EXPECT_NE(configure.err.find("VORLA_BUILD_TESTS is ON, but these are missing"), std::string::npos) << configure.err;
    EXPECT_NE(configure.err.find("GoogleTest (Debian: libgtest-dev libgmock-dev)"), std::string::npos) << configure.err;
}

}  // namespace
}  // namespace vorla
