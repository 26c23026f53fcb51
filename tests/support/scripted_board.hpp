#pragma once
// A board inside the test's own process, on the seam under the protocol
// where the serial port would be. It is the simulated device's board
// (boards/simulated_device: its command handling, frame log and options, so
// the same options give the same faults and the same log), carried by a
// clock the test owns instead of a pseudo-terminal: a reply wait, a pause or
// a byte's time on the line passes at once, and the clock says how long it
// would have taken on the line.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/byte_link.hpp"
#include "support/simulated_device.hpp"

namespace vorla::testing {

// What a signal does to the tool mid-run: an interrupt is noted once the
// board has taken `after_frames` frames (0: from the start) and `delay` more
// has passed on its clock; the tool's next safe point ends the run with
// `exit_status`.
struct InterruptAt {
    int exit_status;
    int after_frames;
    std::chrono::milliseconds delay{0};
};

// The port text a run names for the scripted board (-c/dev/scripted-board).
constexpr const char* SCRIPTED_PORT = "/dev/scripted-board";

class ScriptedBoard final : public ByteLink {
public:
    // `options` are the simulated device's own (--silent, --flash-in FILE,
    // --stray-byte MS, ...); the line's state and --instant mean nothing here.
    explicit ScriptedBoard(const std::vector<std::string>& options = {},
                           std::optional<InterruptAt> interrupt = std::nullopt);
    ~ScriptedBoard() override;
    ScriptedBoard(const ScriptedBoard&) = delete;
    ScriptedBoard& operator=(const ScriptedBoard&) = delete;

    void open(const std::string& port_text, int baud_rate) override;
    void close() override;
    void set_rate(int baud_rate) override;
    void write(const std::uint8_t* bytes, int n) override;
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

    Flash flash() const;
    // The frame log, as the simulated device writes it.
    const std::string& log_text() const;
    // How long the run took on the board's clock.
    double seconds() const;
    // How often the tool waited for input or rested (each a wake-up on a
    // real line).
    int wake_ups() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One run of the whole tool, command line to exit status, over `board`.
struct InProcessResult {
    std::string out;
    std::string err;
    int status = 0;
    double seconds = 0;  // on the board's clock
};
InProcessResult run_in_process(ScriptedBoard& board, const std::vector<std::string>& arguments);
// The same over a line of the test's own between the tool and `board`.
InProcessResult run_in_process(ByteLink& line, const ScriptedBoard& board, const std::vector<std::string>& arguments);

}  // namespace vorla::testing
