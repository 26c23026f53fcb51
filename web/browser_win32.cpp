#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include "web/browser.hpp"

namespace vorla::web {

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

void open_in_browser(const std::string& address) {
    ::ShellExecuteA(nullptr, "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace vorla::web
