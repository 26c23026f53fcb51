// The Debian package as a colleague gets it: its fields and files, what
// Debian's checkers say of it, and the tool and its manual page once it is
// unpacked into a scratch root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

constexpr auto PACKAGE_LIMIT = std::chrono::minutes(5);

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// "libc6 (>= 2.34), libstdc++6 (>= 11)" -> {"libc6", "libstdc++6"}
std::set<std::string> package_names(const std::string& depends) {
    std::set<std::string> names;
    std::istringstream stream(depends);
    for (std::string item; std::getline(stream, item, ',');) {
        std::istringstream words(item);
        std::string name;
        words >> name;
        names.insert(name);
    }
    return names;
}

// Whether a program the build's compiler links with -fcf-protection keeps
// the note that says so.
bool system_links_control_flow_protection() {
    TempDir dir;
    const std::string program = dir.file("empty");
    const std::string source = dir.write("empty.cpp", "int main() { return 0; }\n");
    run_or_fail({VORLA_CXX_COMPILER, "-O2", "-fcf-protection", source, "-o", program});
    return run_process({"readelf", "--notes", program}).out.find("x86 feature: IBT, SHSTK") != std::string::npos;
}

class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch = new TempDir;
        const ProcessResult packed = run_process(
            {"cpack", "--config", VORLA_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", scratch->file("out")},
            PACKAGE_LIMIT);
        ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
        const std::string architecture = first_line(run_process({"dpkg", "--print-architecture"}).out);
        deb = scratch->file("out/vorlaflash_" VORLA_VERSION "_" + architecture + ".deb");
    }
    static void TearDownTestSuite() { delete scratch; }

    static std::string field(const std::string& name) {
        return first_line(run_process({"dpkg-deb", "--field", deb, name}).out);
    }

    static inline TempDir* scratch = nullptr;
    static inline std::string deb;
};

TEST_F(DebianPackage, Fields) {
    EXPECT_EQ(field("Package"), "vorlaflash");
    EXPECT_EQ(field("Version"), VORLA_VERSION);
    EXPECT_EQ(field("Section"), "electronics");
    EXPECT_EQ(field("Architecture"), first_line(run_process({"dpkg", "--print-architecture"}).out));
    EXPECT_EQ(field("Maintainer"), "the vorlaFlash developers <dev@vorlaflash.invalid>");
    // The C and C++ runtimes and nothing else; libgcc-s1 is the C++
    // runtime's own unwinder.
    const std::set<std::string> depends = package_names(field("Depends"));
    EXPECT_TRUE(depends.contains("libc6") && depends.contains("libstdc++6")) << field("Depends");
    for (const std::string& name : depends)
        EXPECT_TRUE(name == "libc6" || name == "libstdc++6" || name == "libgcc-s1") << name;
}

// dpkg-deb lists "mode owner size date time path" a line.
TEST_F(DebianPackage, Files) {
    std::set<std::string> files;
    for (const std::string& line : lines_of(run_process({"dpkg-deb", "--contents", deb}).out)) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        words >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << path;
        if (mode.starts_with('d')) continue;
        files.insert(mode + " " + path);
    }
    EXPECT_EQ(files, (std::set<std::string>{"-rwxr-xr-x ./usr/bin/vorlaFlash",
                                            "-rw-r--r-- ./usr/share/applications/vorlaFlash.desktop",
                                            "-rw-r--r-- ./usr/share/doc/vorlaflash/README.md",
                                            "-rw-r--r-- ./usr/share/doc/vorlaflash/changelog.gz",
                                            "-rw-r--r-- ./usr/share/doc/vorlaflash/copyright",
                                            "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/vorlaFlash.svg",
                                            "-rw-r--r-- ./usr/share/man/man1/vorlaFlash.1.gz"}));
}

// Debian's own checker, at every level down to info. lintian warns on its
// standard error when run as root; only the tags on its output count.
TEST_F(DebianPackage, LintianFindsNothing) {
    const ProcessResult checked = run_process({"lintian", "--display-info", deb}, PACKAGE_LIMIT);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.status, 0) << checked.err;
}

// The latest entry names the version the package carries, so a new version
// cannot ship with an old changelog.
TEST_F(DebianPackage, ChangelogStartsWithThisVersion) {
    const std::string root = scratch->file("changelog-root");
    run_or_fail({"dpkg", "--extract", deb, root});
    const ProcessResult changelog = run_process({"zcat", root + "/usr/share/doc/vorlaflash/changelog.gz"});
    EXPECT_EQ(first_line(changelog.out), "vorlaflash (" VORLA_VERSION ") unstable; urgency=medium");
}

// Every line hardening-check can judge says yes. Control-flow protection
// is judged by a note the linker keeps only when every object linked has
// it; where the system's own start-up files lack it (Debian 12's glibc), a
// one-line program built with -fcf-protection fails as well, and the line
// says nothing about this binary.
TEST_F(DebianPackage, BinaryIsHardened) {
    const std::string root = scratch->file("hardening-root");
    run_or_fail({"dpkg", "--extract", deb, root});
    std::vector<std::string> command{"hardening-check"};
    if (!system_links_control_flow_protection()) command.push_back("--nocfprotection");
    command.push_back(root + "/usr/bin/vorlaFlash");
    const ProcessResult checked = run_process(command);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    for (const char* line : {"Position Independent Executable: yes", "Stack protected: yes",
                             "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"})
        EXPECT_NE(checked.out.find(line), std::string::npos) << line << "\n" << checked.out;
}

TEST_F(DebianPackage, InstalledToolRunsFromPathAndItsManualPageReads) {
    const std::string root = scratch->file("root");
    run_or_fail({"dpkg", "--extract", deb, root});

    const char* path = std::getenv("PATH");
    const ProcessResult usage =
        run_process({"env", "PATH=" + root + "/usr/bin:" + (path ? path : ""), "vorlaFlash", "-h"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.out, run_process({VORLAFLASH_PATH, "-h"}).out);

    // man-db prints groff's warnings with --warnings; a clean page has none.
    // Lines wide enough for every paragraph keep words whole and singly
    // spaced.
    const ProcessResult page = run_process({"env", "MANPAGER=cat", "MANWIDTH=1000", "man", "--warnings", "-l",
                                            root + "/usr/share/man/man1/vorlaFlash.1.gz"});
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.err, "");
    for (const char* part :
         {"VORLAFLASH(1)", "vorlaFlash - program the flash of an ATtiny2313-class AVR", "SYNOPSIS", "OPTIONS", "PORTS",
          "OUTPUT", "EXIT STATUS", "EXAMPLES", "TRYING IT WITHOUT HARDWARE", "vorlaFlash " VORLA_VERSION})
        EXPECT_NE(page.out.find(part), std::string::npos) << part;
    // Every option as the head of its own paragraph, its value glued on.
    for (const char* option : {"-cport", "-brate", "-v", "-rp, -re, -rf", "-r", "-Rms", "-mrate", "-B", "-w", "-ivalue",
                               "-pport", "-q", "-l", "--version", "-h, -?, -/, --help"}) {
        const std::string head = "\n       " + std::string(option);
        EXPECT_TRUE(page.out.find(head + " ") != std::string::npos || page.out.find(head + "\n") != std::string::npos)
            << option;
    }
}

}  // namespace
}  // namespace vorla
