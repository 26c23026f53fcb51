// Serial ports on Windows: the COM names in the registry's serial-comm map,
// each with the device description Plug and Play keeps for it, or else with
// the kernel device name from the map (\Device\Serial0, \Device\VCP0, ...).
#include "link/port_list.hpp"

#include <windows.h>
// Defines the device class GUIDs here instead of only declaring them.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <type_traits>

namespace vorla {

namespace {

constexpr char SERIAL_COMM_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char PORT_NAME_VALUE[] = "PortName";
constexpr std::size_t TEXT_BUFFER_SIZE = 256;

struct KeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct DeviceSetCloser {
    void operator()(HDEVINFO set) const noexcept { SetupDiDestroyDeviceInfoList(set); }
};
using UniqueDeviceSet = std::unique_ptr<void, DeviceSetCloser>;

using TextBuffer = std::array<char, TEXT_BUFFER_SIZE>;

// Registry strings need not end in a terminator; `size` is in bytes.
std::string registry_text(const TextBuffer& buffer, DWORD size) {
    return std::string(buffer.data(), strnlen(buffer.data(), std::min<std::size_t>(size, buffer.size())));
}

std::string port_name_of(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY raw = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (raw == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return {};
    const UniqueKey key(raw);
    TextBuffer name{};
    DWORD type = 0;
    DWORD size = name.size();
    if (RegQueryValueExA(raw, PORT_NAME_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(name.data()), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return registry_text(name, size);
}

// COM name to device description, for the ports Plug and Play knows.
std::map<std::string, std::string> port_descriptions() {
    std::map<std::string, std::string> descriptions;
    const HDEVINFO raw = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (raw == INVALID_HANDLE_VALUE) return descriptions;
    const UniqueDeviceSet set(raw);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(raw, index, &device); ++index) {
        const std::string port = port_name_of(raw, device);
        TextBuffer description{};
        DWORD size = 0;
        if (port.empty() ||
            !SetupDiGetDeviceRegistryPropertyA(raw, &device, SPDRP_DEVICEDESC, nullptr,
                                               reinterpret_cast<BYTE*>(description.data()), description.size(), &size))
            continue;
        descriptions[port] = registry_text(description, size);
    }
    return descriptions;
}

// The serial-comm map: kernel device name to COM name.
std::vector<PortEntry> serial_comm_map() {
    std::vector<PortEntry> entries;
    HKEY raw = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_COMM_KEY, 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) return entries;
    const UniqueKey key(raw);
    for (DWORD index = 0;; ++index) {
        TextBuffer device{};
        TextBuffer port{};
        DWORD device_length = device.size();
        DWORD port_size = port.size();
        DWORD type = 0;
        const LONG result = RegEnumValueA(raw, index, device.data(), &device_length, nullptr, &type,
                                          reinterpret_cast<BYTE*>(port.data()), &port_size);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        entries.push_back({registry_text(port, port_size), "", std::string(device.data(), device_length)});
    }
    return entries;
}

}  // namespace

std::vector<PortEntry> list_serial_ports() {
    std::vector<PortEntry> entries = serial_comm_map();
    const std::map<std::string, std::string> descriptions = port_descriptions();
    for (PortEntry& entry : entries) {
        const auto found = descriptions.find(entry.name);
        if (found != descriptions.end() && !found->second.empty()) entry.description = found->second;
    }
    sort_by_name(entries);
    return entries;
}

OpenFailure open_failure_reason(long system_error) {
    switch (system_error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return OpenFailure::not_found;
        // A COM port is opened for exclusive use: a second open is refused
        // as access denied.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return OpenFailure::held;
        default:
            return OpenFailure::unknown;
    }
}

}  // namespace vorla
