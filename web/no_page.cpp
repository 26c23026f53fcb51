// A build without the page (nlohmann-json was not found): -g says so.
#include "common/fatal.hpp"
#include "web/serve.hpp"

namespace vorla::web {

int serve_page(int, const RunRequest&, const Console&) { throw Fatal(Failure{FailureKind::page_not_built}); }

}  // namespace vorla::web
