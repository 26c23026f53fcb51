#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

namespace bootsim {

inline constexpr std::size_t FLASH_SIZE = 2048;
inline constexpr std::size_t PAGE_SIZE = 32;
inline constexpr std::size_t BOOTLOADER_START = 0x06C0;
inline constexpr std::uint8_t ERASED_BYTE = 0xFF;

using Flash = std::array<std::uint8_t, FLASH_SIZE>;
using Bytes = std::vector<std::uint8_t>;

// A bad command line or an unusable input file; the process ends with status 2.
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace bootsim
