#pragma once
// Opening the page for the user: the system's default browser, started
// without waiting for it, and sent on to the page by a launcher file, so
// that the token is on no program's command line, where every user of the
// machine could read it. One implementation per platform: browser_posix.cpp,
// browser_win32.cpp.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorla::web {

// Whether a person may be watching `stream` rather than a program reading
// it: a terminal (a console on Windows), or, started from a desktop
// launcher, the null device or the system's log. A file or a pipe is a
// script's.
bool watched_by_a_person(std::FILE* stream);

// A page that sends the browser on to `address`, in a file only the user can
// read: in the user's runtime folder, or else in `private_folder`. Removed
// when this ends; the server ends it once the browser has come.
class Launcher {
public:
    Launcher(const std::string& address, const std::filesystem::path& private_folder);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;
    // Empty when the file could not be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The user's own folder for such files, none other can read ($XDG_RUNTIME_DIR
// when it is the user's and closed to others), or nothing.
std::optional<std::filesystem::path> runtime_folder();

// Makes `path` anew, readable and writable by the user alone, holding
// `text`; false when it cannot (it exists already, among others).
bool write_private_file(const std::filesystem::path& path, const std::string& text);

// The page's marker: a file in the user's runtime folder, readable by the
// user alone, that holds the page's address and is locked for as long as
// its server lives, so that a later `vorlaFlash -g` of the same user finds
// that server instead of starting another. Nothing where there is no such
// folder (Windows: each -g serves a page of its own).
class PageMarker {
public:
    // Marks `address` as this user's page, unless a live server's marker is
    // there; a marker its server left behind (it crashed) is replaced.
    explicit PageMarker(const std::string& address);
    ~PageMarker();  // the file goes
    PageMarker(const PageMarker&) = delete;
    PageMarker& operator=(const PageMarker&) = delete;
    // Takes a request to open the browser again, when one was left.
    bool reopen_asked();

    struct Handle;

private:
    std::unique_ptr<Handle> handle_;
};

// The address in the marker of this user's live page server, if there is
// one: a private file of this user's, locked by its server.
std::optional<std::string> live_page_address();

// Asks that server to open the browser on its page again; false when it did
// not take the request within `wait_ms` (it is stopped, or ending).
bool ask_to_reopen(int wait_ms);

// Hands `launcher` to the default browser (xdg-open, open, ShellExecute);
// a failure leaves the printed address to the user.
void open_in_browser(const std::filesystem::path& launcher);

}  // namespace vorla::web
