/*
 * Starts chromedriver on a free loopback port, opens one headless Chromium session through it, and
 * turns each browser action into an HTTP request with a JSON reply. The constructor waits for the
 * driver before asking for a session, since the later calls put the session's id in their paths.
 * Page actions go through command(), which turns a failed request into an exception; those on an
 * element look it up by id first.
 */
#include "support/web_driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

extern char** environ;

namespace vorla::testing {

namespace {

constexpr const char* DRIVER = "/usr/bin/chromedriver";
constexpr const char* CHROMIUM = "/usr/bin/chromium";
// The key under which a WebDriver reply holds an element's reference; the string stored there goes
// into the paths of later requests.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";
constexpr auto DRIVER_START_LIMIT = std::chrono::seconds(30);
constexpr auto POLL = std::chrono::milliseconds(100);

// Collects six bits per character and emits a byte once eight are there. "TWFu" starts with 19 and
// 22, making 1238 in 12 bits; shifted right by the 4 left over, that is 77, 'M', and the whole
// gives "Man". Padding and line breaks are skipped, and fewer than eight bits left at the end are
// dropped.
std::string decode_base64(const std::string& text) {
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+')
            digit = 62;
        else if (c == '/')
            digit = 63;
        else
            continue;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return bytes;
}

}  // namespace

Browser::Browser(const std::string& download_dir) : port_(free_loopback_port()) {
    std::string port_option = "--port=" + std::to_string(port_);
    std::string program = DRIVER;
    // argv needs writable strings, so both are locals that live until the spawn has returned.
    char* argv[] = {program.data(), port_option.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("driver.log").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.file("driver.log").c_str(), O_WRONLY | O_CREAT, 0644);
    const int spawned = posix_spawn(&driver_, DRIVER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno, so anything but 0 is a
    // failure.
    if (spawned != 0) throw std::runtime_error("cannot start chromedriver");
    const auto deadline = std::chrono::steady_clock::now() + DRIVER_START_LIMIT;
    // The spawn returns before the driver listens; any status but 200 means it is not ready yet.
    while (http_exchange(port_, http_request("GET", "/status", port_)).status != 200) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("chromedriver did not start");
        std::this_thread::sleep_for(POLL);
    }
    // The sandbox needs namespaces a root container does not give.
    const nlohmann::json options = {
        {"binary", CHROMIUM},
        {"args", {"--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,900"}},
        {"prefs", {{"download.default_directory", download_dir}, {"download.prompt_for_download", false}}}};
    const nlohmann::json answer =
        command("POST", "/session", {{"capabilities", {{"alwaysMatch", {{"goog:chromeOptions", options}}}}}});
    // From here on a non-empty session_ tells the destructor that there is a session to end.
    session_ = answer.at("sessionId");
}

// The session is deleted while the driver can still answer. An exception leaving a destructor
// would end the test program, so a failed delete is swallowed and the driver is stopped
// regardless. Waiting for it leaves no zombie, and its log directory is removed only afterwards.
Browser::~Browser() {
    if (!session_.empty()) {
        try {
            command("DELETE", "/session/" + session_);
        } catch (...) {
        }
    }
    // A pid of -1 would make kill signal every process it may reach.
    if (driver_ > 0) {
        ::kill(driver_, SIGTERM);
        ::waitpid(driver_, nullptr, 0);
    }
}

nlohmann::json Browser::command(const std::string& method, const std::string& path, const nlohmann::json& body) {
    // WebDriver wants a JSON object with every POST, so a click sends "{}"; GET and DELETE carry
    // no body.
    const std::string payload = method == "POST" ? body.dump() : "";
    const HttpAnswer answer =
        http_exchange(port_, http_request(method, path, port_, "Content-Type: application/json\r\n", payload));
    // Parsing an empty text would throw, so an empty body is read as an empty object.
    const nlohmann::json reply = nlohmann::json::parse(answer.body.empty() ? "{}" : answer.body);
    if (answer.status != 200) throw std::runtime_error(method + " " + path + ": " + answer.body);
    // WebDriver wraps results in "value"; callers get what is inside, which may be null.
    return reply.contains("value") ? reply.at("value") : reply;
}

// Looked up anew for each action, so a reference from before a page reload is never reused. The id
// goes into a CSS selector unescaped: "save" becomes "#save", but an id starting with a digit
// would not be a valid selector.
std::string Browser::element(const std::string& id) {
    const std::string base = "/session/" + session_;
    const nlohmann::json found = command("POST", base + "/element", {{"using", "css selector"}, {"value", "#" + id}});
    if (!found.contains(ELEMENT_KEY)) throw std::runtime_error("no element #" + id + ": " + found.dump());
    return found.at(ELEMENT_KEY);
}

void Browser::open(const std::string& address) { command("POST", "/session/" + session_ + "/url", {{"url", address}}); }

void Browser::click(const std::string& id) {
    command("POST", "/session/" + session_ + "/element/" + element(id) + "/click");
}

void Browser::clear(const std::string& id) {
    command("POST", "/session/" + session_ + "/element/" + element(id) + "/clear");
}

// Keys are added to what a text field already holds; call clear() first to replace it.
void Browser::type(const std::string& id, const std::string& text) {
    command("POST", "/session/" + session_ + "/element/" + element(id) + "/value", {{"text", text}});
}

// The text runs as a function's body, so it needs a "return" to give a result, and `arguments`
// must be a JSON array.
nlohmann::json Browser::script(const std::string& script, const nlohmann::json& arguments) {
    return command("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", arguments}});
}

std::string Browser::text_of(const std::string& id) {
    // The braces make a one-element array, so arguments[0] is the id. A missing element makes the
    // script fail, which command() throws.
    return script("return document.getElementById(arguments[0]).textContent;", {id});
}

void Browser::save_screenshot(const std::string& path) {
    const std::string png = decode_base64(command("GET", "/session/" + session_ + "/screenshot"));
    std::ofstream(path, std::ios::binary) << png;
}

// The condition is checked before the clock, so it runs at least once and still counts if it turns
// true during the last sleep. A slow condition can overrun the limit, as it is not interrupted.
bool Browser::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(POLL);
    }
    return true;
}

}  // namespace vorla::testing
