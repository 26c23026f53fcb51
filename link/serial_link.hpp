#pragma once
// The serial port as the protocol's line: each call is the backend's own.
#include "link/byte_link.hpp"
#include "link/serial_port.hpp"

namespace vorla {

class SerialLink final : public ByteLink {
public:
    SerialLink() = default;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    void open(const std::string& port_text, int baud_rate) override;
    void close() override;
    void set_rate(int baud_rate) override;
    void write(const std::uint8_t* bytes, int n) override;
    void write_answering_interrupts(const std::uint8_t* bytes, int n) override;
    int read(std::uint8_t* destination, int n) override;
    int pending() override;
    void discard_input() override;
    using ByteLink::wait_for_input;
    void wait_for_input(std::chrono::microseconds limit) override;
    std::chrono::nanoseconds now() override;
    bool set_modem_lines(bool active) override;
    void pause(int milliseconds) override;
    void rest(std::chrono::microseconds wait) override;
    void pause_answering_interrupts(int milliseconds) override;
    void interrupt_point() override;

private:
    SerialPort port_;
};

}  // namespace vorla
