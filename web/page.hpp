#pragma once
// The page itself (web/page.html), built into the program: nothing beside
// it to install, nothing fetched from elsewhere.

namespace vorla::web {

extern const char* const PAGE_HTML;

}  // namespace vorla::web
