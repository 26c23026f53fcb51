// The page server's reading of a request, on its own: every bound and every
// malformed request ends in a refusal's status before anything acts on it.
#include "web/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorla::web {
namespace {

struct ReaderCase {
    const char* name;
    std::string bytes;
    RequestReader::State state;
    int refusal;  // when refused
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

const std::string HOST = "Host: 127.0.0.1:8080\r\n";

const ReaderCase READER_CASES[] = {
    {"GetWithoutBody", "GET /?token=ab HTTP/1.1\r\n" + HOST + "\r\n", RequestReader::State::complete, 0},
    {"HeadNotYetEnded", "GET / HTTP/1.1\r\n" + HOST, RequestReader::State::incomplete, 0},
    {"BodyNotYetThere", "POST /run HTTP/1.1\r\n" + HOST + "Content-Length: 5\r\n\r\nab",
     RequestReader::State::incomplete, 0},
    {"HeadTooLarge", "GET / HTTP/1.1\r\nX: " + std::string(MAX_HEAD_BYTES, 'a'), RequestReader::State::refused,
     HEADERS_TOO_LARGE},
    // Refused on its stated length, before a byte of it is kept.
    {"BodyTooLarge",
     "POST /run HTTP/1.1\r\n" + HOST + "Content-Length: " + std::to_string(MAX_BODY_BYTES + 1) + "\r\n\r\n",
     RequestReader::State::refused, PAYLOAD_TOO_LARGE},
    {"PostWithoutLengthHasNoBody", "POST /quit HTTP/1.1\r\n" + HOST + "\r\n", RequestReader::State::complete, 0},
    {"ChunkedBody", "POST /run HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\n",
     RequestReader::State::refused, NOT_IMPLEMENTED},
    {"LengthNotANumber", "POST /run HTTP/1.1\r\n" + HOST + "Content-Length: -1\r\n\r\n", RequestReader::State::refused,
     BAD_REQUEST},
    // Two Hosts could pass the check with one and mean the other.
    {"RepeatedHost", "GET / HTTP/1.1\r\n" + HOST + "host: evil.example\r\n\r\n", RequestReader::State::refused,
     BAD_REQUEST},
    {"BrokenEscape", "GET /?token=%4 HTTP/1.1\r\n" + HOST + "\r\n", RequestReader::State::refused, BAD_REQUEST},
    {"NotHttp", "GET /\r\n\r\n", RequestReader::State::refused, BAD_REQUEST},
    {"HeaderWithoutColon", "GET / HTTP/1.1\r\nHost\r\n\r\n", RequestReader::State::refused, BAD_REQUEST},
    // One request per connection: bytes past the body are a second one.
    {"BytesAfterTheBody", "POST /run HTTP/1.1\r\n" + HOST + "Content-Length: 1\r\n\r\nab",
     RequestReader::State::refused, BAD_REQUEST},
};

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, StateAndRefusal) {
    const ReaderCase& c = GetParam();
    RequestReader reader;
    EXPECT_EQ(reader.take(c.bytes), c.state);
    if (c.state == RequestReader::State::refused) {
        EXPECT_EQ(reader.refusal(), c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderTest, ::testing::ValuesIn(READER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A browser's request may come in any pieces; the body is taken whole.
TEST(RequestReader, TakesARequestInPieces) {
    const std::string bytes = "POST /run?job=flash&port=%2Fdev%2Fpts%2F3&name=app+1.hex HTTP/1.1\r\n" + HOST +
                              "Origin: http://127.0.0.1:8080\r\nContent-Length: 11\r\n\r\n:00000001FF";
    RequestReader reader;
    for (std::size_t at = 0; at + 1 < bytes.size(); ++at)
        ASSERT_EQ(reader.take(bytes.substr(at, 1)), RequestReader::State::incomplete) << at;
    ASSERT_EQ(reader.take(bytes.substr(bytes.size() - 1)), RequestReader::State::complete);
    const Request& request = reader.request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/run");
    EXPECT_EQ(request.query.at("port"), "/dev/pts/3");
    EXPECT_EQ(request.query.at("name"), "app 1.hex");
    EXPECT_EQ(request.header("origin"), "http://127.0.0.1:8080");
    EXPECT_EQ(request.header("host"), "127.0.0.1:8080");
    EXPECT_EQ(request.body, ":00000001FF");
}

TEST(Response, RefusalIsAPlainStatus) {
    const std::string text = format_response(refusal_response(FORBIDDEN));
    EXPECT_TRUE(text.starts_with("HTTP/1.1 403 Forbidden\r\n")) << text;
    EXPECT_NE(text.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\r\n\r\n403 Forbidden\n")) << text;
}

}  // namespace
}  // namespace vorla::web
