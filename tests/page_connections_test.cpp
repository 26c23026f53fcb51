// The page's connection pool in the test's own process, with a client of
// the test's: what a stream sends reaches a reader that takes its time.
#include "web/connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/http_client.hpp"

namespace vorla::web {
namespace {

using namespace std::chrono_literals;

// One message, sent once: a page reloaded after a long session is sent
// every event since the session began.
class OneMessage : public Stream {
public:
    explicit OneMessage(std::string text) : text_(std::move(text)) {}
    std::string next(std::chrono::steady_clock::time_point) override { return std::exchange(text_, std::string()); }

private:
    std::string text_;
};

// A message larger than the socket takes at once, to a reader that comes to
// it late: it gets the whole message, and the stream stays open.
TEST(PageConnections, AStreamsLargeMessageReachesALateReader) {
    constexpr std::size_t MESSAGE_BYTES = 4 * 1024 * 1024;
    const std::string message = "data: " + std::string(MESSAGE_BYTES, 'x') + "\n\n";
    Listener listener(0);
    ConnectionPool pool(listener, [&](const Request&) {
        return Response{OK, "text/event-stream", "", "", std::make_shared<OneMessage>(message)};
    });
    std::atomic<bool> serving{true};
    std::thread server([&] {
        while (serving) pool.serve_for(20);
    });
    testing::HeldConnection reader(listener.port());
    reader.send(testing::http_request("GET", "/stream", listener.port()));
    std::this_thread::sleep_for(300ms);
    const std::string got = reader.receive_until(message, 10s);
    EXPECT_TRUE(got.ends_with(message)) << got.size() << " bytes of " << message.size() << " and a head";
    EXPECT_FALSE(reader.closed());
    serving = false;
    server.join();
}

}  // namespace
}  // namespace vorla::web
