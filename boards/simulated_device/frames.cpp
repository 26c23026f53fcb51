/*
 * Turns a byte stream into frames, one byte per feed() call, with all progress kept in state_,
 * frame_ and data_received_. A start byte and a mark open a frame, four header bytes follow, and a
 * page write then takes PAGE_SIZE data bytes. The check byte is stored but not tested here, so the
 * sink also receives damaged frames and has to call check_ok() itself.
 */
#include "frames.hpp"

#include <numeric>

namespace bootsim {

std::uint16_t Frame::address() const { return static_cast<std::uint16_t>(address_high << 8 | address_low); }

bool Frame::check_ok() const {
    // The start and mark bytes stay out of the sum. For the read frame 62 78 02 20 00 de it is 02
    // + 20 + 00 + de = 0x100, which is 0 modulo 256.
    unsigned sum = code + address_low + address_high + check;
    if (carries_data()) {
        sum = std::accumulate(data.begin(), data.end(), sum);
    }
    return sum % 256 == 0;
}

std::array<std::uint8_t, FRAME_HEADER_SIZE> Frame::header() const {
    return {FRAME_START, FRAME_MARK, code, address_low, address_high, check};
}

void FrameParser::feed(std::uint8_t byte) {
    switch (state_) {
        case State::idle:
            if (byte == FRAME_START) {
                state_ = State::start_seen;
            } else {
                sink_.on_noise(byte);
            }
            return;
        case State::start_seen:
            after_start(byte);
            return;
        case State::code:
            frame_ = Frame{};
            frame_.code = byte;
            state_ = State::address_low;
            return;
        case State::address_low:
            frame_.address_low = byte;
            state_ = State::address_high;
            return;
        case State::address_high:
            frame_.address_high = byte;
            state_ = State::check;
            return;
        case State::check:
            frame_.check = byte;
            // No length is transmitted: the code alone decides whether a page of data follows.
            if (frame_.carries_data()) {
                data_received_ = 0;
                state_ = State::data;
            } else {
                complete_frame();
            }
            return;
        case State::data:
            frame_.data[data_received_++] = byte;
            if (data_received_ == PAGE_SIZE) {
                complete_frame();
            }
            return;
    }
}

void FrameParser::after_start(std::uint8_t byte) {
    if (byte == FRAME_MARK) {
        state_ = State::code;
        return;
    }
    // The start byte seen before did not open a frame after all; a repeated
    // start byte may still open one.
    sink_.on_noise(FRAME_START);
    // For 62 62 78 the first 62 is reported as noise and the state stays start_seen, so the second
    // 62 and the 78 open a frame.
    if (byte != FRAME_START) {
        sink_.on_noise(byte);
        state_ = State::idle;
    }
}

void FrameParser::complete_frame() {
    state_ = State::idle;
    sink_.on_frame(frame_);
}

}  // namespace bootsim
