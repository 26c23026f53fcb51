// The page server as another program on the machine, or another web site in
// the user's browser, meets it: vorlaFlash -g running, requests sent to it
// over the loopback interface. Each refusal is a plain status and changes
// nothing: no run starts (the device hears nothing, no event is logged) and
// no file appears. Natively, and under Wine.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/page_process.hpp"
#include "support/process.hpp"
#include "support/simulated_device.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_under_test.hpp"

namespace vorla {
namespace {

using namespace vorla::testing;

const std::string HELLO_HEX = VORLA_SOURCE_DIR "/examples/hello_uart.hex";
constexpr std::size_t MAX_UPLOAD = 64 * 1024;  // the server's bound on a body
constexpr const char* NO_EVENTS = R"("next":0)";
constexpr const char* NAMED_FILE = "taken.hex";  // what a request tries to have written
constexpr int TCP_LISTEN_STATE = 0x0A;
constexpr const char* LOOPBACK_IN_PROC = "0100007F";  // 127.0.0.1 as /proc/net/tcp writes it

std::string query_value(const std::string& text) {
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

std::string contents_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Public: the table of refusals builds its requests from it.
class PageSecurity : public ::testing::Test {
public:
    const ToolUnderTest& tool = ToolUnderTest::instance();
    TempDir dir;
    SimulatedDevice device;
    PortMapping port = tool.connect(device);
    PageProcess page;

    // A run request as the page makes it, for the device, without the token.
    std::string run_target(const std::string& job) const {
        return "/run?job=" + job + "&port=" + query_value(port.argument().substr(2)) + "&baud=19200";
    }

    std::string with_token(const std::string& target) const { return page.with_token(target); }

    void expect_nothing_changed() {
        EXPECT_NE(page.events().body.find(NO_EVENTS), std::string::npos) << page.events().body;
        EXPECT_EQ(device.log_text(), "");
        EXPECT_FALSE(std::filesystem::exists(dir.file(NAMED_FILE)));
    }
};

struct RefusalCase {
    const char* name;
    // The raw request, made from the running page's port and token.
    std::function<std::string(const PageSecurity&, const PageProcess&)> request;
    int status;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A request with every header given here, none added.
std::string raw(const std::string& method, const std::string& target, const std::string& headers,
                const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class Refusals : public PageSecurity, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, RefusedWithNothingChanged) {
    const RefusalCase& c = GetParam();
    const HttpAnswer answer = http_exchange(page.port(), c.request(*this, page));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    // Nothing but the status and its reason: no page, no state.
    EXPECT_LT(answer.body.size(), 40u) << answer.body;
    expect_nothing_changed();
}

const RefusalCase REFUSAL_CASES[] = {
    {"NoToken", [](const auto&, const auto& p) { return raw("GET", "/", host_line(p.port())); }, 403},
    {"WrongToken",
     [](const auto&, const auto& p) {
         std::string token = p.token();
         token.back() = token.back() == '0' ? '1' : '0';
         return raw("GET", "/?token=" + token, host_line(p.port()));
     },
     403},
    {"TokenCutShort",
     [](const auto&, const auto& p) { return raw("GET", "/?token=" + p.token().substr(1), host_line(p.port())); }, 403},
    // DNS rebinding: a foreign name that resolves to 127.0.0.1.
    {"ForeignHost",
     [](const auto&, const auto& p) {
         return raw("GET", p.with_token("/"), "Host: rebound.example:" + std::to_string(p.port()) + "\r\n");
     },
     403},
    {"HostWithoutPort", [](const auto&, const auto& p) { return raw("GET", p.with_token("/"), "Host: 127.0.0.1\r\n"); },
     403},
    {"NoHost", [](const auto&, const auto& p) { return raw("GET", p.with_token("/"), ""); }, 403},
    // Another web site in the same browser, which may have learnt the token.
    {"ForeignOrigin",
     [](const auto& s, const auto& p) {
         return raw("POST", s.with_token(s.run_target("start")),
                    host_line(p.port()) + "Origin: http://evil.example\r\n");
     },
     403},
    {"OriginOfAnotherPort",
     [](const auto& s, const auto& p) {
         return raw("POST", s.with_token(s.run_target("start")),
                    host_line(p.port()) + "Origin: http://127.0.0.1:" + std::to_string(p.port() + 1) + "\r\n");
     },
     403},
    {"NoOrigin",
     [](const auto& s, const auto& p) { return raw("POST", s.with_token(s.run_target("start")), host_line(p.port())); },
     403},
    {"NullOrigin",
     [](const auto& s, const auto& p) {
         return raw("POST", s.with_token(s.run_target("start")), host_line(p.port()) + "Origin: null\r\n");
     },
     403},
    {"OversizedUpload",
     [](const auto& s, const auto& p) {
         return raw("POST", s.with_token(s.run_target("flash") + "&name=big.hex"),
                    host_line(p.port()) + page_origin(p.port()), std::string(MAX_UPLOAD + 1, ':'));
     },
     413},
    {"OversizedHead",
     [](const auto&, const auto& p) {
         return raw("GET", p.with_token("/"), host_line(p.port()) + "Cookie: " + std::string(20000, 'c') + "\r\n");
     },
     431},
    // No request names a file: there is nothing to fetch by path, and a run
    // takes no file name but the upload's, whose path is dropped.
    {"FetchByPath",
     [](const auto&, const auto& p) { return raw("GET", p.with_token("/etc/passwd"), host_line(p.port())); }, 404},
    {"FetchUpwards",
     [](const auto&, const auto& p) { return raw("GET", p.with_token("/../web/page.html"), host_line(p.port())); },
     404},
    {"RunWithAFileParameter",
     [](const auto& s, const auto& p) {
         return raw("POST", s.with_token(s.run_target("readback") + "&file=" + query_value(s.dir.file(NAMED_FILE))),
                    host_line(p.port()) + page_origin(p.port()));
     },
     400},
    {"RunWithoutItsUpload",
     [](const auto& s, const auto& p) {
         return raw("POST", s.with_token(s.run_target("flash")), host_line(p.port()) + page_origin(p.port()));
     },
     400},
    {"UnknownJob",
     [](const auto& s, const auto& p) {
         return raw("POST", s.with_token(s.run_target("erase")), host_line(p.port()) + page_origin(p.port()));
     },
     400},
    {"StreamWithoutToken", [](const auto&, const auto& p) { return raw("GET", "/stream", host_line(p.port())); }, 403},
    {"StreamByPost",
     [](const auto&, const auto& p) {
         return raw("POST", p.with_token("/stream"), host_line(p.port()) + page_origin(p.port()));
     },
     405},
    {"CheckByGet", [](const auto&, const auto& p) { return raw("GET", p.with_token("/check"), host_line(p.port())); },
     405},
    {"RunByGet",
     [](const auto& s, const auto& p) { return raw("GET", s.with_token(s.run_target("start")), host_line(p.port())); },
     405},
};

INSTANTIATE_TEST_SUITE_P(Requests, Refusals, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The page itself, its token and its origin: what a refusal is measured
// against.
TEST_F(PageSecurity, ThePageAndItsStateAreServed) {
    const HttpAnswer answer = page.get("/");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    for (const char* id : {"port", "baud", "file", "reset", "whole", "flash", "verify", "readback", "run", "progress",
                           "log", "monitor", "monitor-input", "quit"})
        EXPECT_NE(answer.body.find("id=\"" + std::string(id) + "\""), std::string::npos) << id;
    // Nothing from elsewhere: no address outside the page's own.
    EXPECT_EQ(answer.body.find("http://"), std::string::npos);
    EXPECT_EQ(answer.body.find("https://"), std::string::npos);
    EXPECT_NE(answer.header("content-security-policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(answer.header("x-frame-options"), "DENY");
    // The same request by the name localhost is the same server.
    const HttpAnswer by_name = http_exchange(
        page.port(), raw("GET", page.with_token("/"), "Host: localhost:" + std::to_string(page.port()) + "\r\n"));
    EXPECT_EQ(by_name.status, 200);
    EXPECT_EQ(page.quit(), 0);
    EXPECT_EQ(page.output(), page.first_line());
}

// One run at a time: a second request while the first writes is refused,
// and only the first run happens.
TEST_F(PageSecurity, SecondRunWhileOneIsUnderWay) {
    SimulatedDevice slow({"--program-ms", "200"});
    const PortMapping slow_port = tool.connect(slow);
    const std::string target =
        "/run?job=flash&port=" + query_value(slow_port.argument().substr(2)) + "&baud=19200&name=hello.hex";
    ASSERT_EQ(page.post(target, contents_of(HELLO_HEX)).status, 200);
    const HttpAnswer second = page.post(run_target("readback"));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(page.post("/quit").status, 409);  // nor does Quit leave a write half done
    // The first run ends by itself (or goes on to watch the board); the
    // second never began.
    const auto first_run_over = [](const std::string& events) {
        return events.find(R"("type":"end")") != std::string::npos ||
               events.find(R"("type":"watching")") != std::string::npos;
    };
    std::string events;
    for (int i = 0; i < 600 && !first_run_over(events); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        events = page.events().body;
    }
    EXPECT_NE(events.find("Verify Ok."), std::string::npos) << events;
    EXPECT_EQ(device.log_text(), "");
    EXPECT_EQ(page.get("/readback.hex").status, 404);
    EXPECT_EQ(page.quit(), 0);
}

// Sixty connections that trickle a request a byte at a time and two hundred
// that say nothing, each opened again as soon as the server closes it: a
// good request is answered within half a second all the while.
TEST_F(PageSecurity, NoClientHoldsUpAnother) {
    constexpr std::size_t TRICKLING = 60;
    constexpr std::size_t SILENT = 200;
    constexpr auto TRICKLE_INTERVAL = std::chrono::milliseconds(100);
    constexpr auto WARM_UP = std::chrono::seconds(1);
    constexpr auto WATCHED = std::chrono::seconds(6);
    constexpr auto GOOD_REQUEST_INTERVAL = std::chrono::milliseconds(50);
    constexpr auto ANSWER_LIMIT = std::chrono::milliseconds(500);
    constexpr auto GIVEN_UP_AFTER = std::chrono::seconds(3);
    // Never whole: its end is left off.
    const std::string trickled = http_request("GET", with_token("/events"), page.port());
    std::atomic<bool> watching{true};
    std::atomic<std::size_t> reopened{0};
    std::thread pressure([&] {
        std::vector<std::optional<HeldConnection>> connections(TRICKLING + SILENT);
        std::vector<std::size_t> sent(TRICKLING);
        while (watching) {
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (!connections[i] || connections[i]->closed()) {
                    connections[i].emplace(page.port());
                    ++reopened;
                    if (i < TRICKLING) sent[i] = 0;
                }
                if (i < TRICKLING) connections[i]->send(trickled.substr(sent[i]++ % (trickled.size() - 2), 1));
            }
            std::this_thread::sleep_for(TRICKLE_INTERVAL);
        }
    });
    std::this_thread::sleep_for(WARM_UP);
    std::chrono::steady_clock::duration slowest{};
    int answered = 0;
    for (const auto end = std::chrono::steady_clock::now() + WATCHED; std::chrono::steady_clock::now() < end;) {
        const auto asked = std::chrono::steady_clock::now();
        const HttpAnswer answer =
            http_exchange(page.port(), http_request("GET", with_token("/events"), page.port()), GIVEN_UP_AFTER);
        const auto took = std::chrono::steady_clock::now() - asked;
        slowest = std::max(slowest, took);
        EXPECT_EQ(answer.status, 200);
        answered += answer.status == 200;
        std::this_thread::sleep_for(GOOD_REQUEST_INTERVAL);
    }
    watching = false;
    pressure.join();
    const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    EXPECT_LT(slowest, ANSWER_LIMIT) << "slowest answer " << slowest_ms << " ms";
    std::printf("%d good requests, the slowest answered in %lld ms; %zu connections opened\n", answered,
                static_cast<long long>(slowest_ms), reopened.load());
    EXPECT_GE(reopened, TRICKLING + SILENT);
    EXPECT_EQ(page.quit(), 0);
}

// The events of the run the page starts with `target` and `body`, from its
// start to its end (or to watching the board).
std::string run_to_its_end(const PageProcess& page, const std::string& target, const std::string& body) {
    constexpr auto RUN_LIMIT = std::chrono::seconds(60);
    const std::string before = page.events().body;
    const std::size_t first = before.find(R"("next":)");
    const int since = first == std::string::npos ? 0 : std::stoi(before.substr(first + 7));
    if (page.post(target, body).status != 200) return "refused";
    const auto ended = [](const std::string& events) {
        return events.find(R"("type":"end")") != std::string::npos ||
               events.find(R"("type":"watching")") != std::string::npos;
    };
    std::string events;
    for (const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
         !ended(events) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        events = page.events(since).body;
    }
    return events;
}

// An upload is stored under the tool's own name, never the user's: under
// Windows a name like COM7.hex or NUL.hex is a device in any folder (COM7
// here is the port of the board being flashed), and the upload would go
// down it. The user's name is still the one every message gives.
TEST_F(PageSecurity, UploadsNamedLikeDevices) {
    constexpr int BOARD_COM_NUMBER = 7;
    SimulatedDevice board;
    const PortMapping board_port = tool.connect(board, BOARD_COM_NUMBER);
    const std::string flash =
        "/run?job=flash&port=" + query_value(board_port.argument().substr(2)) + "&baud=19200&name=";
    for (const char* name : {"COM7.hex", "NUL.hex", "CON.hex", "AUX", "LPT1.hex", "PRN.hex"}) {
        const std::string events = run_to_its_end(page, flash + query_value(name), contents_of(HELLO_HEX));
        EXPECT_NE(events.find("Verify Ok."), std::string::npos) << name << ": " << events;
    }
    const std::string broken = ":100000000C9434000C943E000C943E000C943E0000\n";
    for (const char* name : {"blink (1).hex", "C:\\Users\\me\\app.hex", "../../etc/app.hex", "écrit.hex"}) {
        const std::string shown = std::string(name).substr(std::string(name).find_last_of("/\\") + 1);
        const std::string events = run_to_its_end(page, flash + query_value(name), broken);
        EXPECT_NE(events.find(shown + ":1: "), std::string::npos) << name << ": " << events;
    }
    EXPECT_EQ(page.quit(), 0);
}

// A file looked at before its run: what it names in the bootloader's area,
// which no run writes; nothing for a file that names nothing there or does
// not load. Looking starts no run and leaves nothing behind.
TEST_F(PageSecurity, AnUploadIsLookedAtBeforeItsRun) {
    const struct {
        std::string upload;
        const char* answer;
    } cases[] = {
        {":0200000000C03E\n:0406C000F8CFFFFF71\n:00000001FF\n", R"({"bootloader_area":{"count":4,"first":1728}})"},
        {contents_of(HELLO_HEX), R"({"bootloader_area":null})"},
        {":0406C000F8CFFFFF00\n:00000001FF\n", R"({"bootloader_area":null})"},  // its checksum is wrong
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = page.post("/check", c.upload);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.answer);
    }
    expect_nothing_changed();
    EXPECT_EQ(page.quit(), 0);
}

// The page's stream: the run's events as server-sent events, as they come
// and without being asked for, a beat each second while nothing comes.
// Streams are bounded in number (a new one beyond the bound closes the
// oldest), and none keeps another request waiting.
TEST_F(PageSecurity, EventsComeOnAStream) {
    constexpr std::size_t MAX_STREAMS = 8;  // the server's bound
    constexpr auto BEATS = std::chrono::milliseconds(2500);
    const std::string request = http_request("GET", with_token("/stream?since=0"), page.port());
    HeldConnection stream(page.port());
    stream.send(request);
    std::string got = stream.receive_until("}\n\ndata: {", BEATS);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\ndata: {\"events\":[],\"next\":0,"), std::string::npos) << got;
    EXPECT_NE(got.find("}\n\ndata: {"), std::string::npos) << "no second beat: " << got;

    ASSERT_EQ(page.post(run_target("readback")).status, 200);
    got = stream.receive_until(R"("type":"end")", std::chrono::seconds(60));
    EXPECT_NE(got.find(R"("text":"Reading...\n")"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("type":"end")"), std::string::npos) << got;

    std::vector<std::unique_ptr<HeldConnection>> more;
    for (std::size_t i = 0; i < MAX_STREAMS; ++i) {
        more.push_back(std::make_unique<HeldConnection>(page.port()));
        more.back()->send(request);
        EXPECT_NE(more.back()->receive_until("data: ", BEATS).find("data: "), std::string::npos) << i;
    }
    stream.receive_until("never sent", BEATS);
    EXPECT_TRUE(stream.closed()) << "the oldest stream is closed for the newest";
    EXPECT_FALSE(more.front()->closed());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(page.events().status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_EQ(page.quit(), 0);
}

// The port as the page's list names it: COM7 under Windows (not a number
// for the tool to make COMCOM7 of), the device's path elsewhere.
TEST_F(PageSecurity, APortByTheNameThePageListsOpens) {
    const std::string number_or_path = port.argument().substr(2);
    const std::string listed_name = tool.under_wine() ? "COM" + number_or_path : number_or_path;
    const std::string events = run_to_its_end(
        page, "/run?job=flash&baud=19200&name=hello.hex&port=" + query_value(listed_name), contents_of(HELLO_HEX));
    EXPECT_NE(events.find("Verify Ok."), std::string::npos) << events;
    EXPECT_EQ(page.quit(), 0);
}

// Waits until the page's events hold `text`; the events, or "" at the limit.
std::string await_event(const PageProcess& page, const std::string& text) {
    constexpr auto LIMIT = std::chrono::seconds(60);
    for (const auto deadline = std::chrono::steady_clock::now() + LIMIT; std::chrono::steady_clock::now() < deadline;) {
        const std::string events = page.events().body;
        if (events.find(text) != std::string::npos) return events;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

constexpr const char* PAGE_WRITTEN = R"("pass":"write","type":"page")";
constexpr const char* SLOW_PROGRAMMING_MS = "800";

// Ctrl+C or SIGTERM while the page flashes: the tool ends as the console
// does, with the interrupt's status and the line that says what the chip
// holds now, and the port is free again.
TEST_F(PageSecurity, InterruptedDuringAFlash) {
    std::vector<int> signals{SIGINT};
    // Wine ends on SIGTERM without telling the program.
    if (!tool.under_wine()) signals.push_back(SIGTERM);
    const std::regex interrupted_line(
        "Interrupted while writing page [0-9a-f]{4}: the application on the chip is "
        "incomplete\\.\n");
    for (const int signal : signals) {
        SCOPED_TRACE(signal);
        SimulatedDevice slow({"--program-ms", SLOW_PROGRAMMING_MS});
        const PortMapping slow_port = tool.connect(slow);
        PageProcess flashing;
        const std::string target =
            "/run?job=flash&port=" + query_value(slow_port.argument().substr(2)) + "&baud=19200&name=hello.hex";
        ASSERT_EQ(flashing.post(target, contents_of(HELLO_HEX)).status, 200);
        ASSERT_NE(await_event(flashing, PAGE_WRITTEN), "");
        ::kill(flashing.pid(), signal);
        // Wine gives the program's interrupt status as 1, as on the console.
        EXPECT_EQ(flashing.wait_for_exit(std::chrono::seconds(30)), tool.under_wine() ? 1 : 128 + signal);
        const std::string errors = without_carriage_returns_before_newlines(flashing.errors());
        EXPECT_TRUE(std::regex_match(errors, interrupted_line)) << errors;
        EXPECT_EQ(flashing.output(), flashing.first_line());
        // The port is free: the console tool runs on it at once, and finds
        // the application incomplete.
        const ProcessResult verified = tool.run({slow_port.argument(), "-v", HELLO_HEX});
        EXPECT_EQ(verified.status, 1) << verified.out << verified.err;
        EXPECT_NE(verified.out.find("Verify Error"), std::string::npos) << verified.out << verified.err;
    }
}

// Ctrl+C while the page reads back: the line names the file the page gave
// the read-back by its name, not by a path in the tool's private folder,
// which is gone by the time the line is read.
TEST_F(PageSecurity, InterruptedDuringARead_back) {
    SimulatedDevice slow({"--reply-hold", "150"});
    const PortMapping slow_port = tool.connect(slow);
    PageProcess reading;
    ASSERT_EQ(
        reading.post("/run?job=readback&port=" + query_value(slow_port.argument().substr(2)) + "&baud=19200").status,
        200);
    ASSERT_NE(await_event(reading, R"("pass":"read_back","type":"page")"), "");
    ::kill(reading.pid(), SIGINT);
    EXPECT_EQ(reading.wait_for_exit(std::chrono::seconds(30)), tool.under_wine() ? 1 : 128 + SIGINT);
    const std::string errors = without_carriage_returns_before_newlines(reading.errors());
    EXPECT_TRUE(std::regex_match(errors, std::regex("Interrupted while reading page [0-9a-f]{4}: readback\\.hex was "
                                                    "not written\\.\n")))
        << errors;
}

// The page's tab closes while it flashes: the flash goes on to its end, and
// the tool says so and shows the run's lines itself.
TEST_F(PageSecurity, PageClosedDuringAFlash) {
    SimulatedDevice slow({"--program-ms", SLOW_PROGRAMMING_MS});
    const PortMapping slow_port = tool.connect(slow);
    const std::string target =
        "/run?job=flash&port=" + query_value(slow_port.argument().substr(2)) + "&baud=19200&name=hello.hex";
    ASSERT_EQ(page.post(target, contents_of(HELLO_HEX)).status, 200);
    ASSERT_NE(await_event(page, PAGE_WRITTEN), "");
    // No page asks for events from here on, as none is open.
    for (int i = 0; i < 600 && page.output().find("Verify Ok.") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string output = without_carriage_returns_before_newlines(page.output());
    EXPECT_TRUE(output.starts_with(without_carriage_returns_before_newlines(page.first_line()) +
                                   "The page is gone (its tab closed?) while a run is under way: the run goes on to "
                                   "its end, and its lines follow here.\n"))
        << output;
    EXPECT_TRUE(output.ends_with("Verify Ok.\n")) << output;
    const ProcessResult verified = tool.run({slow_port.argument(), "-v", HELLO_HEX});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(page.quit(), 0);
}

// The server listens on 127.0.0.1 and nowhere else, as the system's own
// socket table has it.
TEST_F(PageSecurity, ListensOnLoopbackOnly) {
    std::vector<std::string> listeners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(contents_of(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const std::size_t colon = local.rfind(':');
            if (std::stoi(local.substr(colon + 1), nullptr, 16) != page.port()) continue;
            if (std::stoi(state, nullptr, 16) != TCP_LISTEN_STATE) continue;
            listeners.push_back(std::string(table) + " " + local.substr(0, colon));
        }
    }
    EXPECT_EQ(listeners, std::vector<std::string>{std::string("/proc/net/tcp ") + LOOPBACK_IN_PROC});
}

// A port already taken is a message and a status, not a server elsewhere.
TEST_F(PageSecurity, PortInUse) {
    const ProcessResult second = tool.run({"-g" + std::to_string(page.port())}, ProcessOptions{});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(second.err.starts_with("Fatal: can't serve the page on 127.0.0.1:" + std::to_string(page.port())))
        << second.err;
}

// The command lines of every process on the machine, as any local user can
// read them.
std::vector<std::string> all_command_lines() {
    std::vector<std::string> lines;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string line = contents_of(entry.path().string() + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Opened on a terminal, the tool starts the browser itself: the opener (a
// fake on PATH that records what it gets and stays a second, as a real one
// starting a browser does) is handed a file in the user's runtime folder
// that only the user can read, and the token is on no command line while it
// runs. The file goes once the browser has fetched the page.
// Openers on PATH (xdg-open, open) that record what they are handed, the
// launcher's mode and contents, and stay a second as a real one starting a
// browser does; and a runtime folder of the test's own.
struct FakeOpeners {
    TempDir openers, runtime, records;

    FakeOpeners() {
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + records.file("arguments") +
                                   "\nstat -c %a \"$1\" > " + records.file("mode") + "\ncat \"$1\" > " +
                                   records.file("launcher") + "\nsleep 1\necho done > " + records.file("ended") + "\n";
        for (const char* name : {"xdg-open", "open"}) {
            openers.write(name, script);
            std::filesystem::permissions(openers.file(name), std::filesystem::perms::owner_all);
        }
        std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    }

    // `command` run with the openers first on PATH and the runtime folder.
    std::vector<std::string> with_them(const std::vector<std::string>& command) const {
        std::vector<std::string> full{"env", "PATH=" + openers.path() + ":" + std::getenv("PATH"),
                                      "XDG_RUNTIME_DIR=" + runtime.path()};
        full.insert(full.end(), command.begin(), command.end());
        return full;
    }
};

const std::regex PAGE_ADDRESS(R"(127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");

TEST(PageLauncher, TheTokenIsOnNoCommandLine) {
    const ToolUnderTest& tool = ToolUnderTest::instance();
    if (tool.under_wine()) GTEST_SKIP() << "Wine gives the tool no terminal on a pseudo-terminal";
    const FakeOpeners fakes;
    const TempDir& openers = fakes.openers;
    const TempDir& runtime = fakes.runtime;
    const TempDir& records = fakes.records;
    const std::vector<std::string> command = fakes.with_them(tool.command({"-g"}));
    LiveProcess page(command, Endpoint::null, Endpoint::terminal);
    ASSERT_TRUE(page.await_output("in your browser.", std::chrono::seconds(30))) << page.output();
    std::smatch match;
    const std::string first_line = page.output();
    ASSERT_TRUE(std::regex_search(first_line, match, PAGE_ADDRESS));
    const int port = std::stoi(match[1]);
    const std::string token = match[2];

    std::vector<std::string> with_token;
    bool opener_seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(records.file("ended")) && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : all_command_lines()) {
            if (line.find(token) != std::string::npos &&
                std::find(with_token.begin(), with_token.end(), line) == with_token.end())
                with_token.push_back(line);
            opener_seen = opener_seen || line.find(openers.path()) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(opener_seen) << "the opener never ran";
    EXPECT_EQ(with_token, std::vector<std::string>{});

    const std::string handed = contents_of(records.file("arguments"));
    EXPECT_TRUE(handed.starts_with(runtime.path() + "/")) << handed;
    EXPECT_EQ(std::count(handed.begin(), handed.end(), '\n'), 1) << handed;
    EXPECT_EQ(handed.find(token), std::string::npos) << handed;
    EXPECT_EQ(contents_of(records.file("mode")), "600\n");
    const std::string launcher = contents_of(records.file("launcher"));
    EXPECT_NE(launcher.find("http://127.0.0.1:" + std::to_string(port) + "/?token=" + token), std::string::npos)
        << launcher;

    // The browser comes: the launcher, the one copy of the token on disk, goes.
    const std::string handed_path = handed.substr(0, handed.find('\n'));
    EXPECT_TRUE(std::filesystem::exists(handed_path));
    EXPECT_EQ(http_exchange(port, http_request("GET", "/?token=" + token, port)).status, 200);
    for (int i = 0; i < 50 && std::filesystem::exists(handed_path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(handed_path));
    EXPECT_EQ(http_exchange(port, http_request("POST", "/quit?token=" + token, port, page_origin(port))).status, 200);
    EXPECT_EQ(page.finish(std::chrono::seconds(30)).status, 0);
}

// Started from a desktop launcher, its output going to the null device, the
// tool opens the browser too; a script that takes its output into a file
// gets the address there and no browser.
TEST(PageLauncher, OpenedFromADesktopLauncherNotFromAScript) {
    const ToolUnderTest& tool = ToolUnderTest::instance();
    if (tool.under_wine()) GTEST_SKIP() << "the Windows build opens the browser from a console only";
    TempDir dir;
    for (const bool from_a_script : {false, true}) {
        SCOPED_TRACE(from_a_script ? "output to a file" : "output to the null device");
        const FakeOpeners fakes;
        const std::string output = from_a_script ? dir.file("address") : "/dev/null";
        std::vector<std::string> command{"sh", "-c", "exec \"$@\" > " + output, "sh"};
        for (const std::string& part : tool.command({"-g"})) command.push_back(part);
        LiveProcess page(fakes.with_them(command), Endpoint::null, Endpoint::pipe);
        // The address, as the launcher or the file has it.
        const std::string where = from_a_script ? output : fakes.records.file("launcher");
        std::smatch match;
        std::string text;
        for (int i = 0; i < 300 && !std::regex_search(text, match, PAGE_ADDRESS); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            text = contents_of(where);
        }
        ASSERT_TRUE(std::regex_search(text, match, PAGE_ADDRESS)) << text;
        const int port = std::stoi(match[1]);
        if (from_a_script) std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(std::filesystem::exists(fakes.records.file("arguments")), !from_a_script);
        EXPECT_EQ(
            http_exchange(port, http_request("POST", "/quit?token=" + match[2].str(), port, page_origin(port))).status,
            200);
        EXPECT_EQ(page.finish(std::chrono::seconds(30)).status, 0);
    }
}

// The page's first line, read from `path` as it is written; its match.
std::smatch await_address(const std::string& path, std::string& text) {
    std::smatch match;
    for (int i = 0; i < 300 && !std::regex_search(text, match, PAGE_ADDRESS); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = contents_of(path);
    }
    return match;
}

// `command` with its standard output going to `path`, as a script has it.
std::vector<std::string> output_to(const std::string& path, const std::vector<std::string>& command) {
    std::vector<std::string> full{"sh", "-c", "exec \"$@\" > " + path, "sh"};
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

// Its tab closed, the page is found again: a second -g (the desktop entry
// started again, or the shell) finds the user's live server by its marker,
// a private file in the runtime folder, prints that server's address and
// has it send the browser there through a launcher file; it serves no page
// of its own. For a script it only prints; a stopped server takes no
// request, and the second says so. The marker goes with its server.
TEST(PageLauncher, ASecondStartFindsThePageAgain) {
    const ToolUnderTest& tool = ToolUnderTest::instance();
    if (tool.under_wine()) GTEST_SKIP() << "the Windows build keeps no marker: each -g serves a page of its own";
    const FakeOpeners fakes;
    const TempDir dir;
    LiveProcess first(fakes.with_them(output_to(dir.file("first"), tool.command({"-g"}))), Endpoint::null,
                      Endpoint::pipe);
    std::string text;
    const std::smatch match = await_address(dir.file("first"), text);
    ASSERT_FALSE(match.empty()) << text;
    const int port = std::stoi(match[1]);
    const std::string token = match[2];
    const std::string address = "http://127.0.0.1:" + match[1].str() + "/?token=" + token;
    const std::string marker = fakes.runtime.file("vorlaFlash-page");
    struct stat status {};
    ASSERT_EQ(::stat(marker.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(contents_of(marker), address + "\n");
    const std::string found = "Open " + address + " in your browser.\n";

    LiveProcess second(fakes.with_them(tool.command({"-g"})), Endpoint::null, Endpoint::terminal);
    const ProcessResult again = second.finish(std::chrono::seconds(30));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(without_carriage_returns_before_newlines(second.output()),
              found + "vorlaFlash already serves the page at that address: the browser is sent there again.\n");
    for (int i = 0; i < 100 && !std::filesystem::exists(fakes.records.file("ended")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string handed = contents_of(fakes.records.file("arguments"));
    EXPECT_TRUE(handed.starts_with(fakes.runtime.path() + "/vorlaFlash-")) << handed;
    EXPECT_EQ(handed.find(token), std::string::npos) << handed;
    EXPECT_EQ(contents_of(fakes.records.file("mode")), "600\n");
    EXPECT_NE(contents_of(fakes.records.file("launcher")).find(address), std::string::npos);
    const std::string launcher = handed.substr(0, handed.find('\n'));
    EXPECT_EQ(http_exchange(port, http_request("GET", "/?token=" + token, port)).status, 200);
    for (int i = 0; i < 50 && std::filesystem::exists(launcher); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(std::filesystem::exists(launcher));

    LiveProcess scripted(fakes.with_them(output_to(dir.file("third"), tool.command({"-g"}))), Endpoint::null,
                         Endpoint::pipe);
    EXPECT_EQ(scripted.finish(std::chrono::seconds(30)).status, 0);
    EXPECT_EQ(contents_of(dir.file("third")), found + "vorlaFlash already serves the page at that address.\n");
    EXPECT_EQ(contents_of(fakes.records.file("arguments")), handed) << "no browser for a script";

    ::kill(first.pid(), SIGSTOP);
    LiveProcess unanswered(fakes.with_them(tool.command({"-g"})), Endpoint::null, Endpoint::terminal);
    const ProcessResult not_taken = unanswered.finish(std::chrono::seconds(30));
    ::kill(first.pid(), SIGCONT);
    EXPECT_EQ(not_taken.status, 1);
    EXPECT_EQ(without_carriage_returns_before_newlines(unanswered.output()), found);
    EXPECT_EQ(not_taken.err,
              "vorlaFlash already serves the page at that address, but did not take the request to open it again "
              "(is it stopped?): open the address yourself.\n");

    EXPECT_EQ(http_exchange(port, http_request("POST", "/quit?token=" + token, port, page_origin(port))).status, 200);
    EXPECT_EQ(first.finish(std::chrono::seconds(30)).status, 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A marker no live server holds (its server was killed) is replaced, and
// one that others may read is no marker of this user's, even locked by a
// live process: -g serves a page of its own either way, and leaves the
// other's file as it was.
TEST(PageLauncher, AMarkerWithoutItsLiveServerIsNotFollowed) {
    const ToolUnderTest& tool = ToolUnderTest::instance();
    if (tool.under_wine()) GTEST_SKIP() << "the Windows build keeps no marker";
    const std::string left_address = "http://127.0.0.1:1/?token=0123456789abcdef0123456789abcdef\n";
    for (const auto mode : {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read | std::filesystem::perms::others_read}) {
        const bool private_one = (mode & std::filesystem::perms::others_read) == std::filesystem::perms::none;
        SCOPED_TRACE(private_one ? "left by a killed server" : "readable by others");
        const FakeOpeners fakes;
        const TempDir dir;
        const std::string marker = fakes.runtime.write("vorlaFlash-page", left_address);
        std::filesystem::permissions(marker, mode);
        const int held = ::open(marker.c_str(), O_RDONLY);
        if (!private_one) ::flock(held, LOCK_EX);
        LiveProcess page(fakes.with_them(output_to(dir.file("out"), tool.command({"-g"}))), Endpoint::null,
                         Endpoint::pipe);
        std::string text;
        const std::smatch match = await_address(dir.file("out"), text);
        ASSERT_FALSE(match.empty()) << text;
        const int port = std::stoi(match[1]);
        EXPECT_NE(port, 1);
        EXPECT_EQ(contents_of(marker) == left_address, !private_one);
        EXPECT_EQ(
            http_exchange(port, http_request("POST", "/quit?token=" + match[2].str(), port, page_origin(port))).status,
            200);
        EXPECT_EQ(page.finish(std::chrono::seconds(30)).status, 0);
        EXPECT_EQ(std::filesystem::exists(marker), !private_one);
        ::close(held);
    }
}

// Started with no arguments on a console of its own, as a double click in
// Explorer starts it (under Wine a pseudo-terminal gives the Windows build
// one), the tool serves the page, which needs no options; started from a
// shell's terminal or a script it shows the usage, as ever.
TEST(PageLauncher, ADoubleClickServesThePage) {
    const ToolUnderTest& tool = ToolUnderTest::instance();
    for (const bool on_a_terminal : {true, false}) {
        SCOPED_TRACE(on_a_terminal ? "on a terminal" : "from a script");
        const bool alone_on_a_console = on_a_terminal && tool.under_wine();
        const FakeOpeners fakes;  // the console's page opens a browser: none here
        LiveProcess run(fakes.with_them(tool.command({})), on_a_terminal ? Endpoint::own_terminal : Endpoint::null,
                        on_a_terminal ? Endpoint::own_terminal : Endpoint::pipe);
        if (!alone_on_a_console) {
            const ProcessResult result = run.finish(std::chrono::seconds(30));
            EXPECT_EQ(result.status, 0);
            EXPECT_NE(run.output().find("Usage is"), std::string::npos) << run.output();
            continue;
        }
        // The console wraps the line at its 80 columns, after the address.
        ASSERT_TRUE(run.await_output(" in your", std::chrono::seconds(30))) << run.output();
        std::smatch match;
        const std::string first_line = run.output();
        ASSERT_TRUE(std::regex_search(first_line, match, PAGE_ADDRESS));
        const int port = std::stoi(match[1]);
        EXPECT_EQ(
            http_exchange(port, http_request("POST", "/quit?token=" + match[2].str(), port, page_origin(port))).status,
            200);
        EXPECT_EQ(run.finish(std::chrono::seconds(30)).status, 0);
    }
}

}  // namespace
}  // namespace vorla
