#include "app/run.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/fatal.hpp"
#include "support/captured_console.hpp"

namespace vorla {
namespace {

using testing::CapturedConsole;

TEST(ReportFailures, EveryExceptionBecomesAMessageAndAStatus) {
    const struct {
        const char* name;
        void (*thrower)();
        const char* out;
        const char* err;
        int status;
    } cases[] = {
        {"fatal on standard output", [] { throw Fatal(Failure{FailureKind::hex_record_checksum}); },
         "HEX RECORD Checksum Error!\n", "", 1},
        {"fatal with its own status", [] { throw Fatal(Failure{FailureKind::interrupted_before_first_page}, 130); }, "",
         "Interrupted before the first page: the chip was not changed.\n", 130},
        {"out of memory", [] { throw std::bad_alloc(); }, "", "Fatal: std::bad_alloc\n", 1},
        {"library error", [] { throw std::length_error("vector::reserve"); }, "", "Fatal: vector::reserve\n", 1},
        {"not an exception class", [] { throw 7; }, "", "Fatal: unexpected error\n", 1},
    };
    for (const auto& c : cases) {
        CapturedConsole captured;
        const int status = report_failures(
            [&] {
                c.thrower();
                return 0;
            },
            captured.console());
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(captured.out(), c.out) << c.name;
        EXPECT_EQ(captured.err(), c.err) << c.name;
    }
}

TEST(ReportFailures, PassesTheStatusOfARunThatEnds) {
    CapturedConsole captured;
    EXPECT_EQ(report_failures([] { return 1; }, captured.console()), 1);
    EXPECT_EQ(captured.out() + captured.err(), "");
}

}  // namespace
}  // namespace vorla
