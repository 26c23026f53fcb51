#pragma once
// A Console whose two streams are temporary files, so a test can read back
// exactly what a user would have seen on each stream.
#include <cstdio>
#include <string>

#include "common/console.hpp"

namespace vorla::testing {

class CapturedConsole {
public:
    CapturedConsole() : out_(std::tmpfile()), err_(std::tmpfile()) {}
    ~CapturedConsole() {
        std::fclose(out_);
        std::fclose(err_);
    }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    Console console() const { return Console{out_, err_}; }
    std::string out() const { return contents(out_); }
    std::string err() const { return contents(err_); }

private:
    static std::string contents(std::FILE* file) {
        std::fflush(file);
        std::rewind(file);
        std::string text;
        for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace vorla::testing
