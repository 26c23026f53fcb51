#pragma once

#include "board_basics.hpp"

namespace bootsim {

inline constexpr std::uint8_t FRAME_START = 0x62;  // 'b'
inline constexpr std::uint8_t FRAME_MARK = 0x78;   // 'x'

inline constexpr std::uint8_t CMD_WRITE_PAGE = 1;
inline constexpr std::uint8_t CMD_READ_PAGE = 2;
inline constexpr std::uint8_t CMD_RUN = 3;

inline constexpr std::size_t FRAME_HEADER_SIZE = 6;

struct Frame {
    std::uint8_t code = 0;
    std::uint8_t address_low = 0;
    std::uint8_t address_high = 0;
    std::uint8_t check = 0;
    std::array<std::uint8_t, PAGE_SIZE> data{};  // meaningful only when carries_data()

    bool carries_data() const { return code == CMD_WRITE_PAGE; }
    std::uint16_t address() const;
    // The check byte makes the header (and a write's data) sum to 0 modulo 256.
    bool check_ok() const;
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header() const;
};

// Splits the received byte stream into frames and the noise between them.
// Every byte ends up in exactly one noise report or one frame.
class FrameParser {
public:
    class Sink {
    public:
        virtual void on_noise(std::uint8_t byte) = 0;
        virtual void on_frame(const Frame& frame) = 0;

    protected:
        ~Sink() = default;
    };

    explicit FrameParser(Sink& sink) : sink_(sink) {}

    void feed(std::uint8_t byte);

private:
    enum class State { idle, start_seen, code, address_low, address_high, check, data };

    void after_start(std::uint8_t byte);
    void complete_frame();

    Sink& sink_;
    State state_ = State::idle;
    Frame frame_;
    std::size_t data_received_ = 0;
};

}  // namespace bootsim
