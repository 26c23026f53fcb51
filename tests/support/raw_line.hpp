#pragma once
// A test's own end of a serial line: the port opened raw, 8N1, at one rate,
// for sending exactly the bytes a test chooses and seeing what comes back.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorla::testing {

using Bytes = std::vector<std::uint8_t>;

class RawLine {
public:
    RawLine(const std::string& path, int baud_rate);
    ~RawLine();
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    void send(const Bytes& bytes) const;
    // Sends from now on at `baud_rate`, once what was sent has gone.
    void set_rate(int baud_rate) const;
    // What arrives until `count` bytes are in or `limit` has passed.
    Bytes receive(std::size_t count, std::chrono::milliseconds limit) const;
    // Drops whatever arrives until the line has been quiet for `quiet`.
    void drain_until_quiet(std::chrono::milliseconds quiet) const;

private:
    int fd_ = -1;
};

// A frame as the protocol has it: 'b' 'x' code, address low and high byte,
// and a check that makes code, address, check and `data` sum to 0 mod 256;
// then the data.
Bytes frame(std::uint8_t code, int address, const Bytes& data = {});

}  // namespace vorla::testing
