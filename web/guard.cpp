#include "web/guard.hpp"

#include <random>

#include "common/fatal.hpp"

namespace vorla::web {

namespace {

constexpr int TOKEN_WORDS = 4;  // of 32 bits each
const char* const LOOPBACK_NAMES[] = {"127.0.0.1", "localhost"};

// Compares without stopping at the first difference, so that the time an
// answer takes tells nothing about how much of a guess was right.
bool same_secret(const std::string& given, const std::string& secret) {
    if (given.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

bool names_this_server(const std::string& text, const Launch& launch, const char* scheme) {
    for (const char* name : LOOPBACK_NAMES)
        if (text == format_text("%s%s:%d", scheme, name, launch.port)) return true;
    return false;
}

bool changes_state(const Request& request) { return request.method != "GET" && request.method != "HEAD"; }

}  // namespace

std::string make_token() {
    std::random_device source;
    std::string token;
    for (int i = 0; i < TOKEN_WORDS; ++i) token += format_text("%08x", static_cast<unsigned>(source()));
    return token;
}

std::string page_address(const Launch& launch) {
    return format_text("http://127.0.0.1:%d/?token=%s", launch.port, launch.token.c_str());
}

std::optional<int> refusal_of(const Request& request, const Launch& launch) {
    const auto host = request.header("host");
    if (!host || !names_this_server(*host, launch, "")) return FORBIDDEN;
    const auto token = request.query.find("token");
    if (token == request.query.end() || !same_secret(token->second, launch.token)) return FORBIDDEN;
    if (changes_state(request)) {
        const auto origin = request.header("origin");
        if (!origin || !names_this_server(*origin, launch, "http://")) return FORBIDDEN;
    }
    return std::nullopt;
}

}  // namespace vorla::web
