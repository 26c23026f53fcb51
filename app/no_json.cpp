// A build without nlohmann-json: --json says so.
#include "app/json_reporter.hpp"
#include "app/run.hpp"
#include "common/fatal.hpp"

namespace vorla {

int run_as_json_lines(const CommandLine&, const Console& console, ByteLink&) {
    return report_failures([]() -> int { throw Fatal(Failure{FailureKind::json_not_built}); }, console);
}

}  // namespace vorla
