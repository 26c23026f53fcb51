#include "common/fatal.hpp"
#include "web/browser.hpp"
#include "web/guard.hpp"

namespace vorla::web {

namespace {

// A refresh, not a script: it works wherever the browser lets a local file
// lead to a page, and the link is there if it does not.
std::string launcher_page(const std::string& address) {
    return format_text(
        "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0; url=%s\">\n"
        "<title>vorlaFlash</title>\n<a href=\"%s\">Open vorlaFlash</a>\n",
        address.c_str(), address.c_str());
}

}  // namespace

Launcher::Launcher(const std::string& address, const std::filesystem::path& private_folder) {
    const std::filesystem::path folder = runtime_folder().value_or(private_folder);
    // A name nobody can guess, made anew: no file another user put there
    // beforehand is written through.
    const std::filesystem::path path = folder / ("vorlaFlash-" + make_token() + ".html");
    if (write_private_file(path, launcher_page(address))) path_ = path;
}

Launcher::~Launcher() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
}

}  // namespace vorla::web
