#include "web/serve.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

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
// A browser that has not come by then is not coming from the launcher.
constexpr auto LAUNCHER_LIFETIME = std::chrono::seconds(60);
// An open page asks for events several times a second, and at least once a
// second in a tab in the background: a page silent this long is gone.
constexpr auto PAGE_GONE_AFTER = std::chrono::seconds(3);
constexpr const char* PAGE_GONE_LINE =
    "The page is gone (its tab closed?) while a run is under way: the run goes on to its end, "
    "and its lines follow here.\n";

// The launch's own folder for uploads and read-backs, readable by the user
// alone, gone when the server ends. The runs name their files by their
// whole paths in it; the process's working folder is never changed, as
// nothing else in the process may be moved under its feet. Its name is
// random and owes nothing to the token: every user can list the folder it
// is in.
class WorkDir {
public:
    WorkDir() : path_(std::filesystem::temp_directory_path() / ("vorlaFlash-page-" + make_token())) {
        std::error_code error;
        if (!std::filesystem::create_directory(path_, error))
            throw Fatal(Failure{.kind = FailureKind::page_folder_not_created, .file = path_.string()});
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
    const WorkDir work_dir;
    const std::string address = page_address(launch);
    std::fprintf(console.out, "Open %s in your browser.\n", address.c_str());
    std::fflush(console.out);
    std::optional<Launcher> launcher;
    if (watched_by_a_person(console.out)) {
        launcher.emplace(address, work_dir.path());
        if (!launcher->path().empty()) open_in_browser(launcher->path());
    }
    const auto launched = std::chrono::steady_clock::now();

    Session session(work_dir.path());
    PageServer server(launch, session, defaults);
    ConnectionPool connections(listener, [&](const Request& request) { return server.answer(request); });
    bool mirrored = false;
    while (!server.quit_asked() && !interrupt_requested()) {
        connections.serve_for(SERVE_WAIT_MS);
        // The token is in the launcher: it goes as soon as it has served.
        if (launcher && (server.page_served() || std::chrono::steady_clock::now() - launched > LAUNCHER_LIFETIME))
            launcher.reset();
        // Stopping a flash half way would leave the chip without its
        // application; a run of its own ends within a minute, safely.
        if (!mirrored && session.busy() && std::chrono::steady_clock::now() - server.last_polled() > PAGE_GONE_AFTER) {
            std::fputs(PAGE_GONE_LINE, console.out);
            session.mirror_lines_to(console.out);
            mirrored = true;
        }
        mirrored = mirrored && session.busy();
    }
    session.stop();
    if (const auto cut = session.cut_by_interrupt()) throw *cut;
    return 0;
}

}  // namespace vorla::web
