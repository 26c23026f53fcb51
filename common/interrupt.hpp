#pragma once
// Ctrl+C and its relatives must not end the run where it stands: halfway
// through a frame the device would wait for bytes that never come, a
// read-back would leave its temporary file behind and the port would keep the
// tool's line settings. The handlers (installed by prepare_process) only note
// the request; the link acts on it at its next safe point, and the run ends
// through its ordinary clean-up with one line naming what was interrupted.

namespace vorla {

// Thrown at a safe point once an interrupt has been asked for.
struct Interrupted {
    int exit_status;
};

// What the handlers call, with the exit status the run is to end with. The
// first request counts.
void note_interrupt(int exit_status) noexcept;

// Throws Interrupted when an interrupt has been asked for.
void throw_if_interrupted();

// Whether an interrupt has been asked for, for a loop that ends by itself.
bool interrupt_requested();

}  // namespace vorla
