#pragma once

#include "device.hpp"
#include "frames.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace bootsim {

// One line per received noise byte, per frame and per reply, flushed at once
// so that a reader sees every exchange as soon as it has happened:
//   noise ff
//   frame 62 78 02 20 00 de -> ok
//   frame 62 78 01 00 00 ff data 00 ... 00 -> ok
//   tx 41
class FrameLog {
public:
    FrameLog() = default;  // logs nothing
    explicit FrameLog(const std::filesystem::path& file);
    // Into `text`, for a board that runs inside the test's own process.
    explicit FrameLog(std::string& text) : text_(&text) {}

    void noise(std::uint8_t byte);
    void frame(const Frame& frame, FrameStatus status);
    void sent(std::span<const std::uint8_t> bytes);

private:
    void write_line(const std::string& line);

    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::string* text_ = nullptr;
};

}  // namespace bootsim
