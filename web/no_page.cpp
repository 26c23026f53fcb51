// A build without the page (nlohmann-json was not found): -g says so.
#include "common/fatal.hpp"
#include "web/serve.hpp"

namespace vorla::web {

int serve_page(int, const RunRequest&, const Console&) {
    throw Fatal(Stream::err, "Fatal: this vorlaFlash was built without the page (-g)\n");
}

}  // namespace vorla::web
