#include "link/protocol.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "target/geometry.hpp"

namespace vorla {

std::uint8_t frame_check(std::uint8_t code, int address, unsigned seed) {
    const unsigned sum = seed + code + (address & 0xFF) + ((address >> 8) & 0xFF);
    return static_cast<std::uint8_t>((0x100 - sum % 0x100) % 0x100);
}

void link_open(BootLink& link, const std::string& port_text, int baud_rate) {
    link.line.open(port_text, baud_rate);
    send_sync(link);
}

void send_sync(BootLink& link) {
    std::array<std::uint8_t, SYNC_COUNT> sync;
    sync.fill(SYNC_BYTE);
    link.line.write(sync.data(), SYNC_COUNT);
}

bool reset_into_bootloader(BootLink& link, int start_up_ms) {
    if (!link.line.set_modem_lines(false)) return false;
    link.line.pause(RESET_HOLD_MS);
    if (!link.line.set_modem_lines(true)) return false;
    link.line.pause_answering_interrupts(start_up_ms);
    // What a board sends while it resets (an application's last words, a
    // glitch on TXD) is no reply to anything.
    link.line.discard_input();
    return true;
}

// The frame and its payload go out in one write: the bytes on the line are
// the same as byte by byte, but a USB adapter (or Wine's COM driver) then
// carries them in one transfer instead of one per byte.
void send_command(BootLink& link, std::uint8_t code, int address, unsigned seed,
                  std::span<const std::uint8_t> payload) {
    link.exchange = Exchange{code, address, false};
    link.line.interrupt_point();
    link.line.discard_input();
    std::array<std::uint8_t, FRAME_SIZE + PAGE_SIZE> bytes{
        FRAME_START[0],
        FRAME_START[1],
        code,
        static_cast<std::uint8_t>(address & 0xFF),
        static_cast<std::uint8_t>((address >> 8) & 0xFF),
        frame_check(code, address, seed),
    };
    const std::size_t count = FRAME_SIZE + std::min(payload.size(), std::size_t{PAGE_SIZE});
    std::copy_n(payload.begin(), count - FRAME_SIZE, bytes.begin() + FRAME_SIZE);
    link.line.write(bytes.data(), static_cast<int>(count));
    link.exchange.frame_sent = true;
    link.flash_written = link.flash_written || code == CMD_WRITE_PAGE;
}

std::optional<std::uint8_t> receive_byte(BootLink& link, int polls) {
    for (;;) {
        std::uint8_t byte = 0;
        // A failed read delivered nothing: keep waiting rather than invent a byte.
        if (link.line.pending() > 0 && link.line.read(&byte, 1) == 1) {
            link.answered = true;
            return byte;
        }
        if (polls > 0 && --polls == 0) return std::nullopt;
        link.line.interrupt_point();
        link.line.wait_for_input(POLL_PAUSE_MS);
    }
}

namespace {

// Counts a frame that got nothing back once the board has answered; throws
// WentQuiet when too many in a row did.
void note_quiet_frame(BootLink& link, bool got_nothing) {
    if (!got_nothing) {
        link.unanswered_in_a_row = 0;
        return;
    }
    if (++link.unanswered_in_a_row >= MOST_UNANSWERED_IN_A_ROW) throw WentQuiet{link.unanswered_in_a_row};
}

// Whether a page frame that `got_nothing` is to be sent again: only while
// the board has never answered. Throws NoAnswer once that has gone on for
// too many frames, WentQuiet once an answering board fell silent.
bool send_again(BootLink& link, bool got_nothing) {
    if (link.answered) {
        note_quiet_frame(link, got_nothing);
        return false;
    }
    if (!got_nothing) return false;
    if (++link.unanswered_at_start >= MOST_UNANSWERED_AT_START) throw NoAnswer{link.unanswered_at_start};
    return true;
}

bool is_write_acknowledge(std::uint8_t byte) {
    return byte == ACK_WRITTEN || byte == ACK_BAD_CHECK || byte == ACK_PROTECTED;
}

// A reply that is no acknowledge may be a byte of line noise that landed
// first, with the acknowledge after it; followed by another byte that is
// none either, it is text.
void refuse_text_for_an_acknowledge(BootLink& link, std::uint8_t reply) {
    if (is_write_acknowledge(reply) || link.line.pending() == 0) return;
    std::uint8_t next = 0;
    if (link.line.read(&next, 1) == 1 && !is_write_acknowledge(next)) throw NotTheBootloader{reply, next};
}

struct OneRead {
    int arrived = 0;
    bool bytes_waiting = false;  // after the reply and its pause
};

OneRead read_page_once(BootLink& link, int address, std::span<std::uint8_t, PAGE_SIZE> destination) {
    send_command(link, CMD_READ_PAGE, address, 0);
    OneRead read;
    for (; read.arrived < PAGE_SIZE; ++read.arrived) {
        const std::optional<std::uint8_t> byte = receive_byte(link, RECEIVE_POLLS);
        if (!byte) return read;
        destination[static_cast<std::size_t>(read.arrived)] = *byte;
    }
    link.line.pause(READ_PAGE_PAUSE_MS);
    // A byte that landed before the reply took the reply's first place and
    // left its last byte waiting here; on a line known to be noisy, that
    // byte gets a while longer to come.
    if (link.noise_seen && link.line.pending() == 0) link.line.pause(LINE_QUIET_MS);
    read.bytes_waiting = link.line.pending() > 0;
    link.noise_seen = link.noise_seen || read.bytes_waiting;
    return read;
}

// Noise that follows a reply has passed once the line has been quiet for a
// while; what came meanwhile is thrown away. False when it never went quiet.
bool let_the_line_settle(BootLink& link) {
    for (int round = 0; round < QUIET_ROUNDS; ++round) {
        link.line.discard_input();
        link.line.pause(LINE_QUIET_MS);
        if (link.line.pending() == 0) return true;
    }
    return false;
}

}  // namespace

std::optional<std::uint8_t> write_page(BootLink& link, int address, std::span<const std::uint8_t, PAGE_SIZE> page) {
    const unsigned seed = std::accumulate(page.begin(), page.end(), 0u);
    for (;;) {
        send_command(link, CMD_WRITE_PAGE, address, seed, page);
        const std::optional<std::uint8_t> reply = receive_byte(link, RECEIVE_POLLS);
        link.line.pause(WRITE_ACK_PAUSE_MS);
        if (reply) refuse_text_for_an_acknowledge(link, *reply);
        if (!send_again(link, !reply)) return reply;
    }
}

PageReply read_page(BootLink& link, int address, std::span<std::uint8_t, PAGE_SIZE> destination) {
    std::array<std::uint8_t, PAGE_SIZE> previous{};
    for (int reads = 1;; ++reads) {
        const OneRead read = read_page_once(link, address, destination);
        if (send_again(link, read.arrived == 0)) continue;
        if (read.arrived < PAGE_SIZE) return PageReply{read.arrived, false};
        const bool agrees = reads > 1 && std::equal(previous.begin(), previous.end(), destination.begin());
        if (!read.bytes_waiting || agrees) return PageReply{PAGE_SIZE, false};
        if (reads == MOST_READS_OF_A_PAGE) return PageReply{PAGE_SIZE, true};
        std::copy(destination.begin(), destination.end(), previous.begin());
        if (!let_the_line_settle(link)) return PageReply{PAGE_SIZE, true, true};
    }
}

std::optional<std::uint8_t> run_application(BootLink& link, int address) {
    send_command(link, CMD_RUN, address, 0);
    return receive_byte(link, RECEIVE_POLLS);
}

}  // namespace vorla
