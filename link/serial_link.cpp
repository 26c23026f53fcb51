#include "link/serial_link.hpp"

#include "common/interrupt.hpp"

namespace vorla {

void SerialLink::open(const std::string& port_text, int baud_rate) { serial_open(port_, port_text, baud_rate); }
void SerialLink::close() { serial_close(port_); }
void SerialLink::set_rate(int baud_rate) { serial_set_rate(port_, baud_rate); }
void SerialLink::write(const std::uint8_t* bytes, int n) { serial_write(port_, bytes, n); }
void SerialLink::write_answering_interrupts(const std::uint8_t* bytes, int n) {
    serial_write(port_, bytes, n, WriteEnd::at_an_interrupt);
}
int SerialLink::read(std::uint8_t* destination, int n) { return serial_read(port_, destination, n); }
int SerialLink::pending() { return serial_pending(port_); }
void SerialLink::discard_input() { serial_discard_input(port_); }
void SerialLink::wait_for_input(std::chrono::microseconds limit) { serial_wait_for_input(port_, limit); }
std::chrono::nanoseconds SerialLink::now() { return std::chrono::steady_clock::now().time_since_epoch(); }
bool SerialLink::set_modem_lines(bool active) { return serial_set_modem_lines(port_, active); }
void SerialLink::pause(int milliseconds) { pause_milliseconds(milliseconds); }
void SerialLink::rest(std::chrono::microseconds wait) { pause_at_most(wait); }
void SerialLink::pause_answering_interrupts(int milliseconds) { vorla::pause_answering_interrupts(milliseconds); }
void SerialLink::interrupt_point() { throw_if_interrupted(); }

}  // namespace vorla
