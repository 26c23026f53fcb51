#pragma once
// Headless Chromium driven over the WebDriver protocol, spoken from C++ to
// Debian's chromedriver: the browser a user opens the page in.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_dir.hpp"

namespace vorla::testing {

class Browser {
public:
    // Downloads go to `download_dir`.
    explicit Browser(const std::string& download_dir);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void open(const std::string& address);
    void click(const std::string& id);
    void clear(const std::string& id);
    // Keys into the element, or a local file's path into a file input.
    void type(const std::string& id, const std::string& text);
    // The result of `script` run in the page with `arguments`.
    nlohmann::json script(const std::string& script, const nlohmann::json& arguments = nlohmann::json::array());
    std::string text_of(const std::string& id);
    void save_screenshot(const std::string& path);
    // Waits until `condition` holds, checking every tenth of a second.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

private:
    nlohmann::json command(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object());
    std::string element(const std::string& id);

    TempDir dir_;
    pid_t driver_ = -1;
    int port_ = 0;
    std::string session_;
};

}  // namespace vorla::testing
