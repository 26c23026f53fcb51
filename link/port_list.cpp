#include "link/port_list.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>

namespace vorla {

namespace {

constexpr char PORTS_HEADING[] = "Serial ports on this machine:\n";
constexpr char NO_PORTS[] = "No serial ports found on this machine.\n";
constexpr char ENTRY_INDENT[] = "  ";

// std::isdigit is undefined for a negative char, which a non-ASCII byte in a name can be, hence
// the cast.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The digits starting at `at`; `at` moves past them.
std::string_view digit_run(const std::string& text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return std::string_view(text).substr(start, at - start);
}

std::string describe_entry(const PortEntry& entry) {
    std::string line = ENTRY_INDENT + entry.name;
    if (!entry.target.empty()) line += " -> " + entry.target;
    if (!entry.description.empty()) line += " (" + entry.description + ")";
    return line + "\n";
}

// Digit runs are compared by length and then as text, so no number is parsed and none can
// overflow. For "ttyS9" and "ttyS10" the runs are "9" and "10": one digit against two, so ttyS9
// comes first.
bool natural_less(const std::string& left, const std::string& right) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (is_digit(left[i]) && is_digit(right[j])) {
            const std::string_view a = digit_run(left, i);
            const std::string_view b = digit_run(right, j);
            // The longer run is the larger number (leading zeros aside).
            if (a.size() != b.size()) return a.size() < b.size();
            if (a != b) return a < b;
            continue;
        }
        if (left[i] != right[j]) return left[i] < right[j];
        ++i;
        ++j;
    }
    // At least one name has run out, and the one with less left sorts first. Equal names give 0 <
    // 0, false, as std::sort requires.
    return left.size() - i < right.size() - j;
}

}  // namespace

namespace {

constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";  // \\.\ before a device's name
constexpr std::string_view COM_NAME = "COM";

bool is_com_name(std::string_view name) {
    if (name.size() <= COM_NAME.size()) return false;
    for (std::size_t i = 0; i < COM_NAME.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != COM_NAME[i]) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(COM_NAME.size()), name.end(), is_digit);
}

}  // namespace

std::string windows_device_path(const std::string& port_text) {
    std::string_view name = port_text;
    const bool device_path = name.starts_with(DEVICE_PREFIX);
    if (device_path) name.remove_prefix(DEVICE_PREFIX.size());
    if (is_com_name(name))
        return std::string(DEVICE_PREFIX) + std::string(COM_NAME) + std::string(name.substr(COM_NAME.size()));
    if (device_path) return port_text;
    return std::string(DEVICE_PREFIX) + std::string(COM_NAME) + port_text;
}

std::string windows_port_name(const std::string& port_text) {
    return windows_device_path(port_text).substr(DEVICE_PREFIX.size());
}

void sort_by_name(std::vector<PortEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const PortEntry& a, const PortEntry& b) { return natural_less(a.name, b.name); });
}

std::string describe_reason(OpenFailure reason) {
    switch (reason) {
        case OpenFailure::not_found:
            return "The port does not exist.\n";
        case OpenFailure::held:
            return "Another program holds the port.\n";
        case OpenFailure::not_serial:
            return "The port is not a serial port.\n";
        case OpenFailure::no_permission:
            return "Permission to open the port was denied.\n";
        case OpenFailure::no_single_adapter:
            return "No single USB serial adapter to take for a port number; give the port as a path.\n";
        case OpenFailure::unknown:
            break;
    }
    // With no text for an unknown reason, open_failure_notes shows the ports alone.
    return "";
}

std::string describe_ports(const std::vector<PortEntry>& ports) {
    if (ports.empty()) return NO_PORTS;
    std::string text = PORTS_HEADING;
    for (const PortEntry& entry : ports) text += describe_entry(entry);
    return text;
}

std::string open_failure_notes(OpenFailure reason) {
    return describe_reason(reason) + describe_ports(list_serial_ports());
}

}  // namespace vorla
