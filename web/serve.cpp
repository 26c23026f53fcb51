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
// An open page's stream is sent something at least once a second (a tab in
// the background too), and it ends with its tab: a page not sent anything
// this long is gone.
constexpr auto PAGE_GONE_AFTER = std::chrono::seconds(3);
// A server of this user's that is not stopped takes a request to open the
// browser again within a turn of its loop.
constexpr int REOPEN_WAIT_MS = 2000;
constexpr const char* ALREADY_SERVED_LINE = "vorlaFlash already serves the page at that address.\n";
constexpr const char* SENT_AGAIN_LINE =
    "vorlaFlash already serves the page at that address: the browser is sent there again.\n";
constexpr const char* NOT_TAKEN_LINE =
    "vorlaFlash already serves the page at that address, but did not take the request to open it again (is it "
    "stopped?): open the address yourself.\n";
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

void print_address(const std::string& address, const Console& console) {
    std::fprintf(console.out, "Open %s in your browser.\n", address.c_str());
    std::fflush(console.out);
}

// The page this user's server already serves, its tab perhaps closed: its
// address again, and the browser sent there by that server.
int show_served_page(const std::string& address, const Console& console) {
    print_address(address, console);
    if (!watched_by_a_person(console.out)) return std::fputs(ALREADY_SERVED_LINE, console.out), 0;
    if (ask_to_reopen(REOPEN_WAIT_MS)) return std::fputs(SENT_AGAIN_LINE, console.out), 0;
    std::fputs(NOT_TAKEN_LINE, console.err);
    return FATAL_EXIT_STATUS;
}

// The browser sent to the page through a launcher, which goes once a
// browser has fetched the page since, or after a while.
class BrowserOpening {
public:
    BrowserOpening(const std::string& address, const std::filesystem::path& folder)
        : address_(address), folder_(folder) {}
    void open(int pages_served) {
        launcher_.emplace(address_, folder_);
        if (!launcher_->path().empty()) open_in_browser(launcher_->path());
        launched_ = std::chrono::steady_clock::now();
        pages_at_launch_ = pages_served;
    }
    void end_when_served(int pages_served) {
        if (launcher_ &&
            (pages_served > pages_at_launch_ || std::chrono::steady_clock::now() - launched_ > LAUNCHER_LIFETIME))
            launcher_.reset();
    }

private:
    const std::string address_;
    const std::filesystem::path folder_;
    std::optional<Launcher> launcher_;
    std::chrono::steady_clock::time_point launched_;
    int pages_at_launch_ = 0;
};

}  // namespace

int serve_page(int port, const RunRequest& defaults, const Console& console) {
    // Asked for a port of its own, it serves there (or says why not).
    if (port == 0)
        if (const auto served = live_page_address()) return show_served_page(*served, console);
    Listener listener(port);
    const Launch launch{listener.port(), make_token()};
    const WorkDir work_dir;
    const std::string address = page_address(launch);
    PageMarker marker(address);
    print_address(address, console);
    BrowserOpening browser(address, work_dir.path());
    if (watched_by_a_person(console.out)) browser.open(0);

    Session session(work_dir.path());
    PageServer server(launch, session, defaults);
    ConnectionPool connections(listener, [&](const Request& request) { return server.answer(request); });
    bool mirrored = false;
    while (!server.quit_asked() && !interrupt_requested()) {
        connections.serve_for(SERVE_WAIT_MS);
        if (marker.reopen_asked()) browser.open(server.pages_served());
        // The token is in the launcher: it goes as soon as it has served.
        browser.end_when_served(server.pages_served());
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
