#include "web/serve.hpp"

#include <filesystem>

#include "common/fatal.hpp"
#include "common/interrupt.hpp"
#include "web/browser.hpp"
#include "web/connections.hpp"
#include "web/guard.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/socket.hpp"

namespace vorla::web {

namespace {

// How long the server waits on its connections before it looks for an
// interrupt or a Quit again.
constexpr int SERVE_WAIT_MS = 200;
constexpr std::size_t WORK_DIR_TOKEN_PART = 16;

// The launch's own folder for uploads and read-backs, readable by the user
// alone, gone when the server ends. The runs name their files by their
// whole paths in it; the process's working folder is never changed, as
// nothing else in the process may be moved under its feet.
class WorkDir {
public:
    explicit WorkDir(const std::string& token)
        : path_(std::filesystem::temp_directory_path() / ("vorlaFlash-page-" + token.substr(0, WORK_DIR_TOKEN_PART))) {
        std::error_code error;
        if (!std::filesystem::create_directory(path_, error))
            throw Fatal(Stream::err, format_text("Fatal: can't create the page's folder %s\n", path_.string().c_str()));
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
    }
    ~WorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

int serve_page(int port, const RunRequest& defaults, const Console& console) {
    Listener listener(port);
    const Launch launch{listener.port(), make_token()};
    const WorkDir work_dir(launch.token);
    const std::string address = page_address(launch);
    std::fprintf(console.out, "Open %s in your browser.\n", address.c_str());
    std::fflush(console.out);
    if (is_terminal(console.out)) open_in_browser(address);

    Session session(work_dir.path());
    PageServer server(launch, session, defaults);
    ConnectionPool connections(listener, [&](const Request& request) { return server.answer(request); });
    while (!server.quit_asked() && !interrupt_requested()) connections.serve_for(SERVE_WAIT_MS);
    session.stop();
    return 0;
}

}  // namespace vorla::web
