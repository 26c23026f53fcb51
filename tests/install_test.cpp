// The build as a new user meets it: a plain configure on a machine without
// GoogleTest builds and installs vorlaFlash and says what it left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/process.hpp"
#include "support/simulated_device.hpp"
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
        "--   the page served by -g (web/): built\n"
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
    EXPECT_EQ(files_under(prefix),
              (std::set<std::string>{
                  "bin/vorlaFlash", "share/applications/vorlaFlash.desktop", "share/doc/vorlaflash/README.md",
                  "share/doc/vorlaflash/changelog.gz", "share/doc/vorlaflash/copyright",
                  "share/icons/hicolor/scalable/apps/vorlaFlash.svg", "share/man/man1/vorlaFlash.1.gz"}));
    const ProcessResult usage = run_process({prefix + "/bin/vorlaFlash", "-h"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out, run_process({VORLAFLASH_PATH, "-h"}).out);
}

// macOS and the BSDs get a .tar.gz of the installed tree, stripped by their
// own strip, which takes none of GNU strip's long options. Configured here as
// for FreeBSD (the Linux compiler stands in), with a strip that notes what it
// is asked before it strips.
TEST(PlainBuild, OtherPosixSystemsStripPlainlyAndPackATarball) {
    TempDir dir;
    const std::string build = dir.file("build");
    const std::string strip_log = dir.file("strip.log");
    const std::string strip = dir.file("strip");
    std::ofstream(strip) << "#!/bin/sh\necho \"$*\" >> " << strip_log << "\nexec strip \"$@\"\n";
    fs::permissions(strip, fs::perms::owner_all);
    const ProcessResult configure =
        run_process(plain_configure(build, {"-DCMAKE_SYSTEM_NAME=FreeBSD", "-DCMAKE_STRIP=" + strip,
                                            "-DCMAKE_BUILD_TYPE=Release", "-DVORLA_BUILD_FIRMWARE=OFF"}),
                    BUILD_LIMIT);
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    const ProcessResult built = run_process({"cmake", "--build", build, "--parallel", "2"}, BUILD_LIMIT);
    ASSERT_EQ(built.status, 0) << built.out << built.err;

    const std::string prefix = dir.file("prefix");
    const ProcessResult installed = run_process({"cmake", "--install", build, "--prefix", prefix, "--strip"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::set<std::string> files = files_under(prefix);
    EXPECT_EQ(files, (std::set<std::string>{
                         "bin/vorlaFlash", "share/applications/vorlaFlash.desktop", "share/doc/vorlaflash/README.md",
                         "share/doc/vorlaflash/changelog.gz", "share/doc/vorlaflash/copyright",
                         "share/icons/hicolor/scalable/apps/vorlaFlash.svg", "share/man/man1/vorlaFlash.1.gz"}));
    const std::string strip_calls = read_file(strip_log);
    EXPECT_EQ(strip_calls, prefix + "/bin/vorlaFlash\n") << "only the plain call every strip takes";

    const std::string packages = dir.file("packages");
    const ProcessResult packed =
        run_process({"cpack", "--config", build + "/CPackConfig.cmake", "-B", packages}, BUILD_LIMIT);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    const std::string tarball = packages + "/vorlaFlash-" VORLA_VERSION "-FreeBSD.tar.gz";
    const ProcessResult listing = run_process({"tar", "-tzf", tarball});
    ASSERT_EQ(listing.status, 0) << listing.err;
    for (const std::string& file : files)
        EXPECT_NE(listing.out.find("vorlaFlash-" VORLA_VERSION "-FreeBSD/" + file + "\n"), std::string::npos)
            << file << " in\n"
            << listing.out;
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
