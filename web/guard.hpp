#pragma once
// Who may use the page: only the browser the user opened it in. Any web
// site that browser shows can send requests to 127.0.0.1 too, and a name it
// resolves can be made to point there (DNS rebinding); so every request must
// carry the launch's token and name this server as its Host, and a request
// that changes anything must come from the page's own origin.
#include <optional>
#include <string>

#include "web/http.hpp"

namespace vorla::web {

struct Launch {
    int port = 0;
    std::string token;
};

// A fresh token: 128 bits from the system's random source, as hex digits.
std::string make_token();

// The address the user opens, with the token.
std::string page_address(const Launch& launch);

// The refusal's status for a request the page must not act on, or nothing.
std::optional<int> refusal_of(const Request& request, const Launch& launch);

}  // namespace vorla::web
