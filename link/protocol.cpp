#include "link/protocol.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <numeric>
#include <vector>

#include "common/interrupt.hpp"
#include "target/geometry.hpp"

namespace vorla {

bool paced_by_replies(const BootLink& link) {
    return link.pacing == Pacing::replies && !link.reply_pacing_lost && !link.noise_seen;
}

void keep_fixed_pause(BootLink& link, int milliseconds) {
    if (!paced_by_replies(link)) link.line.pause(milliseconds);
}

std::uint8_t frame_check(std::uint8_t code, int address, unsigned seed) {
    const unsigned sum = seed + code + (address & 0xFF) + ((address >> 8) & 0xFF);
    return static_cast<std::uint8_t>((0x100 - sum % 0x100) % 0x100);
}

std::chrono::microseconds character_times(int baud_rate, int characters) {
    constexpr long long BITS_PER_CHARACTER = 10;  // start, 8 data, stop
    constexpr long long MICROSECONDS = 1'000'000;
    return std::chrono::microseconds((characters * BITS_PER_CHARACTER * MICROSECONDS + baud_rate - 1) / baud_rate);
}

void use_line_rate(BootLink& link, int baud_rate) {
    // Rounded down: a rest must end before the bytes it waits for can be in.
    link.character_time = character_times(baud_rate, 1) - std::chrono::microseconds(1);
    link.reply_tail = character_times(baud_rate, REPLY_TAIL_CHARACTERS);
    link.earliest_refusal = character_times(baud_rate, FRAME_SIZE + PAGE_SIZE);
    link.earliest_acknowledge = link.earliest_refusal + LEAST_PAGE_PROGRAMMING;
}

void link_open(BootLink& link, const std::string& port_text, int baud_rate) {
    link.line.open(port_text, baud_rate);
    use_line_rate(link, baud_rate);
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
    // Our bootloader sends nothing unasked: what waits here is noise.
    if (paced_by_replies(link) && link.line.pending() > 0) link.reply_pacing_lost = true;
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

namespace {

// The longest rest at a time: an interrupt is answered between rests.
constexpr auto LONGEST_REST = std::chrono::milliseconds(5);

// Rests while `characters` bytes cross the line, which cannot come sooner.
void rest_while_crossing(BootLink& link, int characters) {
    if (characters <= 0 || link.character_time.count() <= 0) return;
    link.line.rest(std::min<std::chrono::microseconds>(link.character_time * characters, LONGEST_REST));
    link.line.interrupt_point();
}

}  // namespace

int receive_bytes(BootLink& link, std::span<std::uint8_t> destination, int polls) {
    const int wanted = static_cast<int>(destination.size());
    int arrived = 0;
    // Told by the first bytes taken: a line that hands on a byte at a time
    // (a UART without a queue, a pseudo-terminal) would wake the link for
    // each; one that hands on bytes in bursts (a USB adapter) may hold some
    // that have crossed already, so the link does not rest there.
    bool one_by_one = false;
    for (int empty_polls = 0; arrived < wanted;) {
        // Never more than the reply lacks: a byte after its end stays on
        // the line, where the look for a stray byte finds it.
        const int waiting = std::min(link.line.pending(), wanted - arrived);
        // A failed read delivered nothing: keep waiting rather than invent bytes.
        if (waiting > 0 && link.line.read(destination.data() + arrived, waiting) == waiting) {
            link.answered = true;
            if (arrived == 0) one_by_one = waiting == 1;
            arrived += waiting;
            empty_polls = 0;
            // The last byte is waited for, not rested for.
            if (one_by_one) rest_while_crossing(link, wanted - arrived - 1);
            continue;
        }
        if (polls > 0 && ++empty_polls == polls) break;
        link.line.interrupt_point();
        link.line.wait_for_input(POLL_PAUSE_MS);
    }
    return arrived;
}

std::optional<std::uint8_t> receive_byte(BootLink& link, int polls) {
    std::uint8_t byte = 0;
    if (receive_bytes(link, std::span(&byte, 1), polls) == 0) return std::nullopt;
    return byte;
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
// too many frames, WentQuiet once an answering board fell silent. A read
// that leaves `kept` of those frames to the frames after it gives up
// instead, without a word, when it would take them.
bool send_again(BootLink& link, bool got_nothing, int kept = 0) {
    if (link.answered) {
        note_quiet_frame(link, got_nothing);
        return false;
    }
    if (!got_nothing) return false;
    if (++link.unanswered_at_start < MOST_UNANSWERED_AT_START - kept) return true;
    if (kept > 0) return false;
    throw NoAnswer{link.unanswered_at_start};
}

bool is_refusal(std::uint8_t byte) { return byte == ACK_BAD_CHECK || byte == ACK_PROTECTED; }

bool is_write_acknowledge(std::uint8_t byte) { return byte == ACK_WRITTEN || is_refusal(byte); }

// A reply that is no acknowledge may be a byte of line noise that landed
// first, with the acknowledge after it; followed by another byte that is
// none either, it is text.
void refuse_text_for_an_acknowledge(BootLink& link, std::uint8_t reply) {
    if (is_write_acknowledge(reply) || link.line.pending() == 0) return;
    std::uint8_t next = 0;
    if (link.line.read(&next, 1) == 1 && !is_write_acknowledge(next)) throw NotTheBootloader{reply, next};
}

// Our firmware refuses a write (ACK_BAD_CHECK, ACK_PROTECTED) as soon as it
// has taken the frame, and acknowledges it only after programming the page.
bool sooner_than_our_firmware_answers(BootLink& link, std::uint8_t reply, std::chrono::nanoseconds sent_at) {
    const std::chrono::nanoseconds earliest = reply == ACK_WRITTEN ? link.earliest_acknowledge : link.earliest_refusal;
    return link.line.now() - sent_at < earliest;
}

// With reply pacing, a write's reply that may be noise come while the page
// programs gives way to the real one, and the fixed pauses pace the rest of
// the run: their pause after the real reply keeps the next frame off the
// halted chip. Our bootloader sends nothing but an acknowledge: anything
// else is noise that came first, and the pause lets the acknowledge come.
std::optional<std::uint8_t> real_write_reply(BootLink& link, std::uint8_t reply, std::chrono::nanoseconds sent_at) {
    if (!is_write_acknowledge(reply)) {
        link.reply_pacing_lost = true;
        return reply;
    }
    if (sooner_than_our_firmware_answers(link, reply, sent_at)) {
        link.reply_pacing_lost = true;
        return receive_byte(link, RECEIVE_POLLS);
    }
    if (!is_refusal(reply)) return reply;
    // A refusal that is noise has the time of a real one: the line is
    // watched for the write's fixed pause, and an acknowledge that comes
    // meanwhile is the real reply.
    const std::optional<std::uint8_t> later = receive_byte(link, WRITE_ACK_PAUSE_MS / POLL_PAUSE_MS);
    if (!later) return reply;
    link.reply_pacing_lost = true;
    return later;
}

struct OneRead {
    int arrived = 0;
    bool bytes_waiting = false;  // after the reply and its pause
};

// Told a read's 32 bytes as soon as they are in, before the read's pause:
// what they show may decide the pacing of that very read.
using WholeReply = std::function<void(std::span<const std::uint8_t, PAGE_SIZE>)>;

// Whether a byte waits after a read's reply. A byte that landed before the
// reply took the reply's first place and left its last byte waiting here.
bool byte_after_reply(BootLink& link) {
    if (paced_by_replies(link)) {
        link.line.wait_for_input(link.reply_tail);
        if (link.line.pending() == 0) return false;
        link.reply_pacing_lost = true;
        return true;
    }
    link.line.pause(READ_PAGE_PAUSE_MS);
    // On a line known to be noisy, that byte gets a while longer to come.
    if (link.noise_seen && link.line.pending() == 0) link.line.pause(LINE_QUIET_MS);
    return link.line.pending() > 0;
}

OneRead read_page_once(BootLink& link, int address, std::span<std::uint8_t, PAGE_SIZE> destination,
                       const WholeReply& whole_reply) {
    send_command(link, CMD_READ_PAGE, address, 0);
    OneRead read;
    read.arrived = receive_bytes(link, destination, RECEIVE_POLLS);
    if (read.arrived < PAGE_SIZE) return read;
    if (whole_reply) whole_reply(destination);
    read.bytes_waiting = byte_after_reply(link);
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

// `kept`: as send_again's.
PageReply read_page_telling(BootLink& link, int address, std::span<std::uint8_t, PAGE_SIZE> destination,
                            const WholeReply& whole_reply, int kept = 0) {
    std::array<std::uint8_t, PAGE_SIZE> previous{};
    for (int reads = 1;; ++reads) {
        const OneRead read = read_page_once(link, address, destination, whole_reply);
        if (send_again(link, read.arrived == 0, kept)) continue;
        if (read.arrived < PAGE_SIZE) return PageReply{read.arrived, false};
        const bool agrees = reads > 1 && std::equal(previous.begin(), previous.end(), destination.begin());
        if (!read.bytes_waiting || agrees) return PageReply{PAGE_SIZE, false};
        if (reads == MOST_READS_OF_A_PAGE) return PageReply{PAGE_SIZE, true};
        std::copy(destination.begin(), destination.end(), previous.begin());
        if (!let_the_line_settle(link)) return PageReply{PAGE_SIZE, true, true};
    }
}

// The identifying reads leave the last of the frames a silent board is
// given to the first page: a board that never answers is given up there, as
// without them, after the same number of frames.
constexpr int FRAMES_KEPT_FOR_THE_PAGES = 1;

bool holds_page(const KnownBootloader& known, int page, std::span<const std::uint8_t, PAGE_SIZE> bytes) {
    return std::equal(bytes.begin(), bytes.end(), known.area.begin() + (page - APP_END));
}

std::optional<int> identify_from_pages(BootLink& link, std::span<const KnownBootloader> known) {
    std::vector<const KnownBootloader*> candidates;
    for (const KnownBootloader& image : known) candidates.push_back(&image);
    for (const int page : IDENTIFYING_PAGES) {
        // Each read of the page (a disturbed reply is read again) is judged
        // against the images the pages before left. A reply that matches one
        // byte for byte was shifted by no stray byte ahead of it, so it goes
        // on without the pause, its look for a stray byte after it kept; one
        // that matches none keeps the pause as any bootloader's would.
        const std::vector<const KnownBootloader*> before = candidates;
        std::array<std::uint8_t, PAGE_SIZE> bytes{};
        const PageReply reply = read_page_telling(
            link, page, bytes,
            [&](std::span<const std::uint8_t, PAGE_SIZE> got) {
                candidates.clear();
                std::copy_if(before.begin(), before.end(), std::back_inserter(candidates),
                             [&](const KnownBootloader* image) { return holds_page(*image, page, got); });
                link.pacing = candidates.empty() ? Pacing::fixed_pauses : Pacing::replies;
            },
            FRAMES_KEPT_FOR_THE_PAGES);
        if (reply.arrived < PAGE_SIZE || reply.disturbed) candidates.clear();
        if (candidates.empty()) {
            link.pacing = Pacing::fixed_pauses;
            return std::nullopt;
        }
    }
    return candidates.front()->baud_rate;
}

}  // namespace

std::optional<std::uint8_t> write_page(BootLink& link, int address, std::span<const std::uint8_t, PAGE_SIZE> page) {
    const unsigned seed = std::accumulate(page.begin(), page.end(), 0u);
    for (;;) {
        // Taken before the frame goes out: no byte of it is on the line sooner.
        const std::chrono::nanoseconds sent_at = link.line.now();
        send_command(link, CMD_WRITE_PAGE, address, seed, page);
        std::optional<std::uint8_t> reply = receive_byte(link, RECEIVE_POLLS);
        if (reply && paced_by_replies(link)) reply = real_write_reply(link, *reply, sent_at);
        keep_fixed_pause(link, WRITE_ACK_PAUSE_MS);
        if (reply) refuse_text_for_an_acknowledge(link, *reply);
        if (!send_again(link, !reply)) return reply;
    }
}

PageReply read_page(BootLink& link, int address, std::span<std::uint8_t, PAGE_SIZE> destination) {
    return read_page_telling(link, address, destination, nullptr);
}

std::optional<int> identify_bootloader(BootLink& link, std::span<const KnownBootloader> known) {
    // A tool built without the firmware has nothing to compare with.
    if (known.empty()) return std::nullopt;
    // An interrupt here stops the run before its first page, whatever the
    // reads had under way.
    const Exchange before = link.exchange;
    try {
        return identify_from_pages(link, known);
    } catch (const Interrupted&) {
        link.exchange = before;
        throw;
    }
}

std::optional<std::uint8_t> run_application(BootLink& link, int address) {
    send_command(link, CMD_RUN, address, 0);
    return receive_byte(link, RECEIVE_POLLS);
}

}  // namespace vorla
