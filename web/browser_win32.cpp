#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <fstream>

#include "web/browser.hpp"

namespace vorla::web {

bool watched_by_a_person(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

// The page's own folder is in the user's profile (its temporary folder),
// which other users cannot read.
std::optional<std::filesystem::path> runtime_folder() { return std::nullopt; }

bool write_private_file(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) return false;
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file.flush());
}

// No marker: the user's temporary folder is no runtime folder that ends
// with the session, and each -g serves a page of its own.
struct PageMarker::Handle {};
PageMarker::PageMarker(const std::string&) {}
PageMarker::~PageMarker() = default;
bool PageMarker::reopen_asked() { return false; }
std::optional<std::string> live_page_address() { return std::nullopt; }
bool ask_to_reopen(int) { return false; }

void open_in_browser(const std::filesystem::path& launcher) {
    ::ShellExecuteW(nullptr, L"open", launcher.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace vorla::web
