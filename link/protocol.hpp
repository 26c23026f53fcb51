#pragma once
// The host side of the bootloader's serial protocol: sync bytes at open,
// six-byte command frames, and bounded polling for every reply byte.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "link/byte_link.hpp"
#include "link/known_bootloaders.hpp"
#include "target/geometry.hpp"

namespace vorla {

constexpr std::uint8_t SYNC_BYTE = 0xFF;
constexpr int SYNC_COUNT = 4;
constexpr int RECEIVE_POLLS = 2000;
constexpr std::uint8_t FRAME_START[2] = {0x62, 0x78};  // 'b', 'x'
constexpr int FRAME_SIZE = 6;

enum CommandCode : std::uint8_t {
    CMD_WRITE_PAGE = 1,
    CMD_READ_PAGE = 2,
    CMD_RUN = 3,
};

// The bootloader's one-byte replies: to a write, and to the run command.
constexpr std::uint8_t ACK_WRITTEN = 'A';
constexpr std::uint8_t ACK_BAD_CHECK = 'C';
constexpr std::uint8_t ACK_PROTECTED = 'P';
constexpr std::uint8_t RUN_STARTED = 'R';
constexpr std::uint8_t RUN_NO_APPLICATION = 'E';

constexpr int POLL_PAUSE_MS = 1;
constexpr int WRITE_ACK_PAUSE_MS = 12;
constexpr int READ_PAGE_PAUSE_MS = 14;

// What Exchange::command holds before the first command of a run.
constexpr std::uint8_t NO_COMMAND_YET = 0;

// How the link spaces its frames.
enum class Pacing {
    // After each reply the fixed pauses that any bootloader is given
    // (WRITE_ACK_PAUSE_MS, READ_PAGE_PAUSE_MS, and the write pass's own).
    fixed_pauses,
    // Our own bootloader, identified on the chip: it acknowledges a write
    // only once the page is erased and written, and takes the next frame as
    // soon as it has sent a reply, so each frame goes out as soon as the
    // previous reply is complete.
    replies,
};

// One command and its reply.
struct Exchange {
    std::uint8_t command = NO_COMMAND_YET;
    int address = 0;
    bool frame_sent = false;  // false: stopped before its frame went out
};

struct BootLink {
    explicit BootLink(ByteLink& line) : line(line) {}
    BootLink(const BootLink&) = delete;
    BootLink& operator=(const BootLink&) = delete;

    ByteLink& line;  // the serial port, or a board of the tests' own
    // What an interruption has to name: the exchange under way (or the last
    // one), and whether any write frame has gone out.
    Exchange exchange;
    bool flash_written = false;
    // Whether the board has sent a byte in this run, and how many page
    // frames got none before it did (each was sent again).
    bool answered = false;
    int unanswered_at_start = 0;
    // Frames in a row that got not a byte back since the board last answered.
    int unanswered_in_a_row = 0;
    // Whether a byte has been found where none should be: from then on a
    // reply's last byte is given longer to show that it was left over.
    bool noise_seen = false;
    Pacing pacing = Pacing::fixed_pauses;
    // With reply pacing, how long a stray byte is looked for after a read's
    // last one: without the pause after the read, a byte of noise that
    // shifted the reply leaves the reply's own last byte this close behind.
    std::chrono::microseconds reply_tail{0};
    // With reply pacing, how soon after a write frame starts out our
    // firmware can answer it at the earliest: a refusal once the frame has
    // crossed the line, the acknowledge once the page is also erased and
    // written. A reply sooner than that is noise.
    std::chrono::nanoseconds earliest_refusal{0};
    std::chrono::nanoseconds earliest_acknowledge{0};
    // A character's time on the line, once the line's rate is known (zero
    // before): a reply's bytes come no closer together than this.
    std::chrono::microseconds character_time{0};
    // Noise was found while paced by replies (input waiting before a frame,
    // a write's reply that is no acknowledge or comes too soon to be one):
    // the fixed pauses pace the rest of the run, as they do once noise_seen.
    bool reply_pacing_lost = false;
};

// Whether the link sends each frame as soon as the previous reply is
// complete.
bool paced_by_replies(const BootLink& link);
// One of the fixed pauses: kept unless the link is paced by replies.
void keep_fixed_pause(BootLink& link, int milliseconds);

// The pages of the bootloader area whose bytes tell our own firmware apart,
// in the order they are read: the first holds the UART's divisor (the only
// bytes in which the images of the different rates differ), the second the
// write handler's end, where the acknowledge follows the page's erase and
// write. A chip that differs from every known image in the first is not
// read further. A read whose reply matches a known image goes on without
// the fixed pause (a stray byte ahead of it would have shifted it off the
// image), looking after it for a stray byte as reply pacing does; one that
// matches none keeps the pause.
constexpr int IDENTIFYING_PAGES[] = {0x06C0, 0x0780};
// How long a stray byte is looked for after a read's last byte, in
// character times of the line.
constexpr int REPLY_TAIL_CHARACTERS = 2;
// The least time a page's erase and write take together, the CPU halted
// throughout: the datasheet gives 4.5 ms for each; a third less leaves room
// for a chip that programs fast.
constexpr std::chrono::microseconds LEAST_PAGE_PROGRAMMING{6000};

// Reads the identifying pages and, when they hold one of the `known`
// images byte for byte, paces the link by replies from the last identifying
// reply on; otherwise the link keeps the fixed pauses from the first reply
// that matched no image on (that read's own pause included). The rate of
// the image identified, or none. Reads nothing when nothing is known.
// Throws as read_page.
std::optional<int> identify_bootloader(BootLink& link, std::span<const KnownBootloader> known);

// Until the board has answered once, a page frame that gets no byte back is
// sent again; after this many such frames the board is taken for silent (a
// wrong port or rate, a board out of its bootloader) rather than waited for
// page after page.
constexpr int MOST_UNANSWERED_AT_START = 3;

// Thrown when the board sent nothing for MOST_UNANSWERED_AT_START frames.
struct NoAnswer {
    int frames;
};

// Once the board has answered, a frame that gets nothing back keeps its own
// budget (the next frame is sent, not this one again); after this many such
// frames in a row the board is taken to have gone quiet (unplugged, its
// power lost, reset out of its bootloader) rather than waited for page after
// page. Fewer than this in a row are a noisy line's lost frames.
constexpr int MOST_UNANSWERED_IN_A_ROW = 4;

// Thrown when the board, having answered before, sent nothing for
// MOST_UNANSWERED_IN_A_ROW frames in a row.
struct WentQuiet {
    int frames;
};

// Thrown when a reply is one no bootloader sends: text where a write's
// one-byte acknowledge belongs, as from an application that talks on the
// line because the board was never reset into its bootloader.
struct NotTheBootloader {
    std::uint8_t first;   // the reply's first byte
    std::uint8_t second;  // and the one after it
};

// A reply whose bytes may have been shifted by a byte of line noise is read
// again, at most this many times in all; between reads the line is left
// until it has been quiet for LINE_QUIET_MS (at most QUIET_ROUNDS times).
constexpr int MOST_READS_OF_A_PAGE = 4;
constexpr int LINE_QUIET_MS = 50;
constexpr int QUIET_ROUNDS = 10;

// The check byte that makes code, address and seed sum to 0 modulo 256.
std::uint8_t frame_check(std::uint8_t code, int address, unsigned seed);

// How long DTR and RTS stay inactive before a reset pulse: the usual
// auto-reset circuit (100 nF from DTR# or RTS# to RESET, 10 kOhm pull-up)
// discharges in a few milliseconds; this leaves room for USB adapters that
// apply line changes late.
constexpr int RESET_HOLD_MS = 50;

// Tells the link the line's rate, which the line was opened with, and so
// the character times its waits and its checks of a reply's timing take.
void use_line_rate(BootLink& link, int baud_rate);
// Opens the line (see serial_open), tells the link its rate, and sends the
// sync bytes.
void link_open(BootLink& link, const std::string& port_text, int baud_rate);
// The sync bytes alone, on a port that is already open.
void send_sync(BootLink& link);
// Resets a board with an auto-reset circuit into its bootloader: DTR and RTS
// inactive for RESET_HOLD_MS, then active (the falling edge on the board's
// DTR#/RTS# pin is the reset pulse), then `start_up_ms` for the chip to start,
// and whatever arrived meanwhile is thrown away. False, at once, when the
// port refuses the modem lines.
bool reset_into_bootloader(BootLink& link, int start_up_ms);
// Sends one command frame, followed by `payload` (a write's page) if any, after throwing away whatever input is
// waiting: a byte that arrived outside a reply (line noise, extra bytes, a late answer to an exchange that timed out)
// would otherwise be taken for the first byte of this one's reply and put every later reply out of step.
//
// The link's safe points for an interrupt (common/interrupt.hpp) are here,
// before a frame goes out, and between empty polls for a reply: never while
// the device still waits for the rest of a frame. It throws Interrupted
// there, with `exchange` naming what was interrupted.
void send_command(BootLink& link, std::uint8_t code, int address, unsigned seed,
                  std::span<const std::uint8_t> payload = {});
// Fills `destination` with the bytes received, taking each time whatever
// waits; stops early once `polls` empty polls in a row went by (0 or less:
// no limit). How many bytes arrived. When the line hands the bytes on one by
// one as they cross it, the link rests while the rest cross, instead of
// waking for each.
int receive_bytes(BootLink& link, std::span<std::uint8_t> destination, int polls);
// The received byte, or none when `polls` empty polls went by (0 or less: no
// limit).
std::optional<std::uint8_t> receive_byte(BootLink& link, int polls);

// The device's reply to the page, or none when it did not answer. Throws
// NoAnswer (see MOST_UNANSWERED_AT_START), WentQuiet (see
// MOST_UNANSWERED_IN_A_ROW), and NotTheBootloader when the reply is no
// acknowledge and the byte after it is none either (text: a byte of line
// noise before the acknowledge is followed by it).
std::optional<std::uint8_t> write_page(BootLink& link, int address, std::span<const std::uint8_t, PAGE_SIZE> page);

struct PageReply {
    int arrived = 0;  // bytes of the page at the start of the destination (PAGE_SIZE unless the device fell silent)
    // A byte was waiting after every read, where none should be (line
    // noise, which may have shifted the reply by a byte), and no two reads
    // agreed: the bytes are not to be saved or compared.
    bool disturbed = false;
    // The line never went quiet after the reply: something other than a
    // bootloader, which speaks only when asked, keeps sending. The bytes
    // are the last read's, disturbed too, and the page is not read again.
    bool line_busy = false;
};

// A reply after which a byte is found waiting may have been shifted by it:
// the page is read again until a read leaves nothing waiting or two reads
// agree (see MOST_READS_OF_A_PAGE), unless the line never goes quiet
// between reads (line_busy). Throws NoAnswer (see
// MOST_UNANSWERED_AT_START) and WentQuiet (see MOST_UNANSWERED_IN_A_ROW).
PageReply read_page(BootLink& link, int address, std::span<std::uint8_t, PAGE_SIZE> destination);

// Sends the run command; the board's one-byte reply (RUN_STARTED,
// RUN_NO_APPLICATION, or what something else sent), or none.
std::optional<std::uint8_t> run_application(BootLink& link, int address);

}  // namespace vorla
