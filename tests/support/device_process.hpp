#pragma once
// A test device (the simulated bootloader or the virtual chip) as a child
// process: ready once it has printed "PTY <path>" on its standard output.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorla::testing {

class DeviceProcess {
public:
    // `arguments[0]` is the program's path; standard output goes to `output_path`.
    DeviceProcess(std::vector<std::string> arguments, const std::string& output_path);
    ~DeviceProcess();
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;

    const std::string& terminal() const { return terminal_; }
    void signal(int number) const;
    // Asks the device to end and waits for it; it must end with status 0.
    void stop();
    // True once the device has ended by itself.
    bool has_exited();

private:
    pid_t pid_ = -1;
    std::string terminal_;
};

}  // namespace vorla::testing
