#include "core.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <avr_flash.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_io.h>
#include <sim_irq.h>
}

namespace vchip {
namespace {

using bootsim::FLASH_SIZE;
using bootsim::PAGE_SIZE;

constexpr const char* MCU = "attiny2313";
constexpr char UART_NAME = '0';

// Data-space addresses (I/O address + 0x20) and bits of the registers used.
constexpr std::uint16_t R0 = 0x00, R1 = 0x01, ZL = 0x1E, ZH = 0x1F;
constexpr std::uint16_t SPMCSR = 0x57;
constexpr std::uint8_t SPMEN = 1 << 0, PGERS = 1 << 1, PGWRT = 1 << 2, RFLB = 1 << 3, CTPB = 1 << 4;
constexpr std::uint16_t UBRRL = 0x29, UBRRH = 0x22, UCSRA = 0x2B, UCSRB = 0x2A, UCSRC = 0x23;
constexpr std::uint8_t TXC = 1 << 6, UDRE = 1 << 5, DOR = 1 << 3, U2X = 1 << 1;
constexpr std::uint8_t TXCIE = 1 << 6, RXEN = 1 << 4, TXEN = 1 << 3, UCSZ2 = 1 << 2;
constexpr std::uint8_t UPM1 = 1 << 5, UPM0 = 1 << 4, USBS = 1 << 3;
constexpr int UCSZ_SHIFT = 1;
constexpr std::uint16_t MCUSR = 0x54;
constexpr std::uint8_t PORF = 1 << 0, EXTRF = 1 << 1;
constexpr std::uint8_t WDRF = 1 << 3;
constexpr std::uint16_t WDTCSR = 0x41;
constexpr std::uint8_t WDE = 1 << 3, WDCE = 1 << 4;
// The prescaler's bits: WDP3 (bit 5) and WDP2..WDP0.
constexpr std::uint8_t WDP_BITS = 1 << 5 | 0x07;
// A write of WDCE and WDE opens the timed sequence for this many cycles; the
// datasheet's four include the cycle of the write itself. An SPM must follow
// the SPMCSR write within as many.
constexpr Cycles TIMED_SEQUENCE_CYCLES = 4;
constexpr std::uint16_t EECR = 0x3C;
constexpr std::uint8_t EEMPE = 1 << 2, EEPE = 1 << 1;
constexpr std::uint16_t PORTD = 0x32, DDRD = 0x31;
constexpr std::uint8_t RXD_PIN = 1 << 0;  // PD0

constexpr std::size_t PAGE_WORDS = PAGE_SIZE / 2;
constexpr unsigned BOOTLOADER_START = bootsim::BOOTLOADER_START;
constexpr std::uint16_t ERASED_WORD = 0xFFFF;
// The CPU stands still while the flash erases or writes a page (tWD_FLASH).
constexpr double FLASH_BUSY_SECONDS = 4.5e-3;
constexpr Cycles FLASH_BUSY_CYCLES = static_cast<Cycles>(FLASH_BUSY_SECONDS * CLOCK_HZ + 0.5);
// An EEPROM byte takes tWD_EEPROM to write; EEPE stays set meanwhile.
constexpr double EEPROM_BUSY_SECONDS = 3.4e-3;
constexpr Cycles EEPROM_BUSY_CYCLES = static_cast<Cycles>(EEPROM_BUSY_SECONDS * CLOCK_HZ + 0.5);

constexpr std::size_t RECEIVE_FIFO_SIZE = uart_fifo_fifo_size;

void log_to_standard_error(avr_t* avr, const int level, const char* format, va_list arguments) {
    if (avr == nullptr || level <= avr->log) {
        std::vfprintf(stderr, format, arguments);
    }
}

// The library's own pacing sleeps; the bridge paces the chip instead.
void no_sleep(avr_t*, avr_cycle_count_t) {}

constexpr std::uint16_t REGISTERS = 32;
constexpr std::uint16_t RAM_START = 0x60;

// The silicon's registers and RAM come up holding whatever they happen to;
// the library clears them. Firmware that reads one before it wrote it sees
// other bytes at each power-on (I/O registers, SREG and the stack pointer
// among them, start as the datasheet says: the library sets those).
// Every address a pointer (X, Y, Z) can hold.
constexpr std::size_t POINTER_RANGE = 0x10000;

// The library holds only the chip's RAM and registers, and when code a tear
// left loads through a pointer past them it stops the CPU but still reads
// past its buffer. A buffer for every address a pointer can hold keeps that
// read inside the simulation.
void give_the_data_space_every_address(avr_t* avr) {
    auto* data = static_cast<std::uint8_t*>(std::realloc(avr->data, POINTER_RANGE));
    if (data == nullptr) throw std::bad_alloc();
    std::fill(data + avr->ramend + 1, data + POINTER_RANGE, 0);
    avr->data = data;
}

// LPM reads the flash at the whole of Z, whose bits above the flash's the
// chip does not decode: there the flash repeats. The library reads its
// buffer at Z as it is, so the buffer holds every address, each 2 KiB
// beyond the flash a copy of it (see mirror_the_flash).
void give_the_flash_every_address(avr_t* avr) {
    auto* flash = static_cast<std::uint8_t*>(std::realloc(avr->flash, POINTER_RANGE));
    if (flash == nullptr) throw std::bad_alloc();
    avr->flash = flash;
}

// After every change to the flash.
void mirror_the_flash(avr_t* avr) {
    for (std::size_t copy = FLASH_SIZE; copy < POINTER_RANGE; copy += FLASH_SIZE)
        std::copy_n(avr->flash, FLASH_SIZE, avr->flash + copy);
}

void fill_with_noise(avr_t* avr) {
    static std::uint32_t state = 0x2545F491;
    const auto next = [] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<std::uint8_t>(state);
    };
    for (std::uint16_t address = 0; address < REGISTERS; ++address) avr->data[address] = next();
    for (std::uint16_t address = RAM_START; address <= avr->ramend; ++address) avr->data[address] = next();
}

avr_regbit_t spm_bit(std::uint8_t bit) {
    avr_regbit_t regbit{};
    regbit.reg = SPMCSR;
    regbit.bit = bit;
    regbit.mask = 1;
    return regbit;
}

int data_bits_of(std::uint8_t ucsrb, std::uint8_t ucsrc) {
    const int size = ((ucsrc >> UCSZ_SHIFT) & 0x3) | ((ucsrb & UCSZ2) != 0 ? 4 : 0);
    constexpr int DATA_BITS[] = {5, 6, 7, 8, 8, 8, 8, 9};  // 4..6 are reserved
    return DATA_BITS[size];
}

// A register's write handler as the library installed it (none for a plain
// register), kept when the chip's own model takes the register over.
struct IoWrite {
    avr_io_write_t call = nullptr;
    void* parameter = nullptr;

    void operator()(avr_t* avr, std::uint16_t address, std::uint8_t value) const {
        if (call != nullptr) {
            call(avr, address, value, parameter);
        } else {
            avr->data[address] = value;
        }
    }
};

}  // namespace

struct Chip::Core {
    // The library hands this unit's avr_io_t to the ioctl; `owner` leads back.
    struct SelfProgrammingUnit {
        avr_flash_t unit;
        Core* owner;
    };

    avr_t* avr = nullptr;
    SelfProgrammingUnit spm{};
    int (*library_spm)(avr_io_t*, std::uint32_t, void*) = nullptr;
    void (*library_spm_reset)(avr_io_t*) = nullptr;
    avr_uart_t* uart = nullptr;
    avr_irq_t* uart_input = nullptr;
    std::array<std::uint16_t, PAGE_WORDS> page_buffer{};
    std::array<bool, PAGE_WORDS> buffer_filled{};
    TransmitSink on_transmit;
    Cycles starts_at = 0;  // held in reset until this cycle
    Fuses fuses;
    Chip::RuleSink on_rule_broken;
    IoWrite library_watchdog_write;
    IoWrite library_eeprom_write;
    IoWrite library_spm_control_write;
    Cycles spm_control_written_at = 0;
    std::uint8_t spm_control_value = 0;
    Cycles watchdog_change_enabled_until = 0;
    bool watchdog_change_enabled = false;
    bool transmit_interrupt_enabled = false;
    void (*mcu_reset)(avr_t*) = nullptr;
    std::uint64_t resets = 0;
    std::uint64_t external_resets = 0;

    // Every reset after power-up passes here, the watchdog's too.
    static void count_reset(avr_t* avr) {
        Core& core = *static_cast<Core*>(avr->custom.data);
        if (core.mcu_reset != nullptr) {
            core.mcu_reset(avr);
        }
        ++core.resets;
    }

    void count_resets() {
        mcu_reset = avr->reset;
        avr->custom.data = this;
        avr->reset = count_reset;
    }

    IoWrite take_over_write(std::uint16_t address, avr_io_write_t replacement) {
        auto& slot = avr->io[AVR_DATA_TO_IO(address)].w;
        const IoWrite library{slot.c, slot.param};
        slot.c = replacement;
        slot.param = this;
        return library;
    }

    void rule_broken(const char* rule, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        if (!on_rule_broken) return;
        char text[160];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        char where[24];
        std::snprintf(where, sizeof where, " (pc %04x)", avr->pc);
        on_rule_broken(std::string(rule) + ": " + text + where);
    }

    // The watchdog's safety rules, which the library does not keep: WDE can
    // only be cleared, and the period only changed, within four cycles of a
    // write of WDCE and WDE (the timed sequence); WDRF holds WDE set until
    // it is cleared; with WDTON WDE reads and acts as set whatever is
    // written, so the timed sequence only changes the period.
    static void watchdog_control_written(avr_t* avr, avr_io_addr_t address, std::uint8_t value, void* parameter) {
        Core& core = *static_cast<Core*>(parameter);
        const std::uint8_t old = avr->data[WDTCSR];
        const bool timed = core.watchdog_change_enabled && avr->cycle <= core.watchdog_change_enabled_until;
        const bool opens = (value & (WDCE | WDE)) == (WDCE | WDE);
        core.watchdog_change_enabled = opens;
        core.watchdog_change_enabled_until = avr->cycle + TIMED_SEQUENCE_CYCLES;
        const bool clears_enable = (old & WDE) != 0 && (value & WDE) == 0;
        const bool changes_period = (old & WDP_BITS) != (value & WDP_BITS);
        if (!timed && !opens && (clears_enable || changes_period)) {
            core.rule_broken("watchdog-untimed",
                             "WDTCSR %02x written over %02x without the timed sequence: WDE and the period kept", value,
                             old);
            value = static_cast<std::uint8_t>((value & ~(WDE | WDP_BITS)) | (old & (WDE | WDP_BITS)));
        }
        if ((avr->data[MCUSR] & WDRF) != 0 && (value & WDE) == 0) {
            core.rule_broken("watchdog-wdrf", "WDE cleared while WDRF is set: the watchdog stays on");
            value |= WDE;
        }
        const std::uint8_t forced = core.fuses.watchdog_always_on() ? WDE : 0;
        core.library_watchdog_write(avr, address, value | forced);
    }

    static void spm_control_written(avr_t* avr, avr_io_addr_t address, std::uint8_t value, void* parameter) {
        Core& core = *static_cast<Core*>(parameter);
        core.spm_control_written_at = avr->cycle;
        core.spm_control_value = value;
        core.library_spm_control_write(avr, address, value);
    }

    // After power-up and an external reset WDTON starts the watchdog at its
    // shortest period (the library restarts it itself after its own reset).
    void start_watchdog_if_always_on() {
        if (fuses.watchdog_always_on()) {
            library_watchdog_write(avr, WDTCSR, WDE);
        }
    }

    // The library's EEPROM write is done at once; the silicon's takes its
    // time, and EEPE stays set until then.
    static void eeprom_control_written(avr_t* avr, avr_io_addr_t address, std::uint8_t value, void* parameter) {
        Core& core = *static_cast<Core*>(parameter);
        const bool write_enabled = (avr->data[EECR] & EEMPE) != 0;
        core.library_eeprom_write(avr, address, value);
        if (write_enabled && (value & EEPE) != 0) {
            avr->data[EECR] |= EEPE;
            // An EEPROM write in the middle of a page load loses what was loaded.
            core.clear_page_buffer();
            avr_cycle_timer_register(avr, EEPROM_BUSY_CYCLES, eeprom_write_done, &core);
        }
    }

    static avr_cycle_count_t eeprom_write_done(avr_t* avr, avr_cycle_count_t, void*) {
        avr->data[EECR] &= static_cast<std::uint8_t>(~EEPE);
        return 0;
    }

    bool eeprom_busy() const { return (avr->data[EECR] & EEPE) != 0; }

    std::size_t unread_characters() const {
        const uart_fifo_t& fifo = uart->input;
        return static_cast<std::size_t>(fifo.write - fifo.read) % RECEIVE_FIFO_SIZE;
    }
    std::vector<FlashWatch> flash_watches;
    bool without_power = false;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        if (avr != nullptr) {
            avr_terminate(avr);
        }
    }

    static int spm_ioctl(avr_io_t* io, std::uint32_t control, void* parameter) {
        if (control != AVR_IOCTL_FLASH_SPM) {
            return -1;
        }
        reinterpret_cast<SelfProgrammingUnit*>(io)->owner->self_program(io, control, parameter);
        return 0;
    }

    static void spm_reset(avr_io_t* io) {
        Core& core = *reinterpret_cast<SelfProgrammingUnit*>(io)->owner;
        core.library_spm_reset(io);
        core.clear_page_buffer();
    }

    static void uart_output(avr_irq_t*, std::uint32_t value, void* parameter) {
        Core& core = *static_cast<Core*>(parameter);
        core.on_transmit({core.avr->cycle, static_cast<std::uint8_t>(value), core.uart_format(),
                          core.avr->pc < bootsim::BOOTLOADER_START});
    }

    // The library clears UDRE when the transmitter is switched off and sets it
    // again only after a character; the silicon's UDRE stays set while the
    // transmit buffer is empty, so firmware that switches the transmitter off
    // and on again (a bootloader handing over to its application) would wait
    // for it for ever.
    //
    // The silicon also takes the transmit-complete interrupt as soon as TXCIE
    // is set while TXC is; the library only raises it when a character ends.
    static void transmitter_switched(avr_t* avr, avr_io_addr_t, std::uint8_t value, void* parameter) {
        Core& core = *static_cast<Core*>(parameter);
        if ((value & TXEN) != 0 && core.uart->tx_cnt == 0) {
            avr->data[UCSRA] |= UDRE;
        }
        const bool newly_enabled = (value & TXCIE) != 0 && !core.transmit_interrupt_enabled;
        core.transmit_interrupt_enabled = (value & TXCIE) != 0;
        if (newly_enabled && (avr->data[UCSRA] & TXC) != 0) {
            avr->data[UCSRB] = value;
            avr_raise_interrupt(avr, &core.uart->txc);
        }
    }

    // The library's reset leaves the transmitter on; the silicon's is off.
    void reset_uart_as_silicon() { avr->data[UCSRB] &= static_cast<std::uint8_t>(~TXEN); }

    bootsim::CharacterFormat uart_format() const {
        const std::uint8_t* data = avr->data;
        const unsigned cycles_per_bit = (data[UCSRA] & U2X) != 0 ? 8 : 16;
        const unsigned divisor = ((data[UBRRH] & 0x0F) << 8 | data[UBRRL]) + 1;
        return {
            .bit_rate = static_cast<double>(CLOCK_HZ) / (cycles_per_bit * divisor),
            .data_bits = data_bits_of(data[UCSRB], data[UCSRC]),
            .parity = (data[UCSRC] & UPM1) != 0,
            .odd_parity = (data[UCSRC] & UPM0) != 0,
            .stop_bits = (data[UCSRC] & USBS) != 0 ? 2 : 1,
        };
    }

    void clear_page_buffer() {
        page_buffer.fill(ERASED_WORD);
        buffer_filled.fill(false);
    }

    // One SPM instruction, as the silicon does it: the page buffer starts out
    // erased and each word takes only its first fill, erase and write work on
    // the whole page Z points into, a write can only clear bits, and the CPU
    // halts while the flash is busy. (The library's unit fills unused words
    // with 0x00FF, overwrites, does not align, ignores CTPB and takes no time.)
    // What the datasheet forbids is reported as a broken rule, and done as
    // the silicon would do it, or not at all where the silicon ignores it.
    void self_program(avr_io_t* io, std::uint32_t control, void* parameter) {
        std::uint8_t& spmcsr = avr->data[SPMCSR];
        const std::uint8_t command = spmcsr;
        // The library's unit waits for the SPM after the SPMCSR write and
        // complains if none comes; a lock-bit command is a no-op for it, so it
        // gets one to end its wait.
        spmcsr = SPMEN | RFLB;
        library_spm(io, control, parameter);
        spmcsr = 0;  // the command bits clear when the operation completes
        // SPMEN clears four cycles after the SPMCSR write (the library's timer
        // clears it): a later SPM does nothing.
        const Cycles since_control = avr->cycle - spm_control_written_at;
        if ((command & SPMEN) == 0 && (spm_control_value & SPMEN) != 0 && since_control > TIMED_SEQUENCE_CYCLES) {
            rule_broken("spm-late", "%s %llu cycles after SPMCSR was written (SPMEN lasts 4): ignored",
                        name_of(spm_control_value), static_cast<unsigned long long>(since_control));
            return;
        }
        if ((command & SPMEN) == 0 || !fuses.self_programming()) {
            return;
        }
        const unsigned z = (avr->data[ZL] | avr->data[ZH] << 8) & (FLASH_SIZE - 1);
        const char* const name = name_of(command);
        if (eeprom_busy()) {
            rule_broken("spm-while-eepe", "%s at Z = %04x while an EEPROM write runs: ignored", name, z);
            return;
        }
        const unsigned page_address = z & ~(PAGE_SIZE - 1);
        if ((command & (PGERS | PGWRT)) != 0) {
            if (z != page_address) {
                rule_broken("z-low-bits", "%s with Z = %04x: only the page address may be set", name, z);
            }
            if (page_address >= BOOTLOADER_START) {
                rule_broken("spm-on-bootloader", "%s of page %04x, the bootloader's own", name, page_address);
            }
        }
        std::uint8_t* const page = avr->flash + page_address;
        if ((command & CTPB) != 0) {
            clear_page_buffer();
        } else if ((command & PGERS) != 0) {
            PageProgramming erase = programming_of(FlashOperation::page_erased, page_address);
            std::fill_n(page, PAGE_SIZE, bootsim::ERASED_BYTE);
            avr->cycle += FLASH_BUSY_CYCLES;
            tell_flash_watches(erase);
            mirror_the_flash(avr);
        } else if ((command & PGWRT) != 0) {
            PageProgramming write = programming_of(FlashOperation::page_written, page_address);
            for (std::size_t word = 0; word < PAGE_WORDS; ++word) {
                page[2 * word] &= static_cast<std::uint8_t>(page_buffer[word]);
                page[2 * word + 1] &= static_cast<std::uint8_t>(page_buffer[word] >> 8);
            }
            clear_page_buffer();
            avr->cycle += FLASH_BUSY_CYCLES;
            tell_flash_watches(write);
            mirror_the_flash(avr);
        } else if ((command & RFLB) == 0) {
            fill_buffer(z);
        }
    }

    static const char* name_of(std::uint8_t command) {
        return (command & CTPB) != 0    ? "buffer clear"
               : (command & PGERS) != 0 ? "page erase"
               : (command & PGWRT) != 0 ? "page write"
               : (command & RFLB) != 0  ? "lock bit access"
                                        : "buffer fill";
    }

    // A word takes only its first fill until the buffer is written or cleared.
    void fill_buffer(unsigned z) {
        const std::size_t word = (z % PAGE_SIZE) / 2;
        if (buffer_filled[word]) {
            rule_broken("buffer-refill",
                        "buffer word %zu filled again (Z = %04x) before a page write: kept as first filled", word, z);
            return;
        }
        page_buffer[word] = static_cast<std::uint16_t>(avr->data[R0] | avr->data[R1] << 8);
        buffer_filled[word] = true;
    }

    PageProgramming programming_of(FlashOperation operation, unsigned page_address) {
        PageProgramming programming{operation,
                                    page_address,
                                    {},
                                    std::span<std::uint8_t, PAGE_SIZE>(avr->flash + page_address, PAGE_SIZE),
                                    avr->cycle};
        std::copy_n(programming.page.begin(), PAGE_SIZE, programming.before.begin());
        return programming;
    }

    // A power failure stops the CPU after the SPM under way: not one more
    // instruction runs, and the flash keeps what it holds now.
    void tell_flash_watches(PageProgramming& programming) {
        for (const FlashWatch& watch : flash_watches) {
            if (watch(programming)) {
                without_power = true;
                avr->state = cpu_Done;
                return;
            }
        }
    }

    void add_self_programming() {
        avr_flash_t& unit = spm.unit;
        spm.owner = this;
        unit.r_spm = SPMCSR;
        unit.spm_pagesize = PAGE_SIZE;
        unit.flags = 0;  // no read-while-write section
        unit.selfprgen = spm_bit(0);
        unit.pgers = spm_bit(1);
        unit.pgwrt = spm_bit(2);
        unit.blbset = spm_bit(3);  // RFLB: an SPM with it set does not fill the buffer
        avr_flash_init(avr, &unit);
        library_spm = unit.io.ioctl;
        library_spm_reset = unit.io.reset;
        unit.io.ioctl = spm_ioctl;
        unit.io.reset = spm_reset;
        // The chip was reset before the unit existed.
        spm_reset(&unit.io);
    }

    void attach_uart() {
        for (avr_io_t* io = avr->io_port; io != nullptr; io = io->next) {
            if (std::strcmp(io->kind, "uart") == 0) {
                uart = reinterpret_cast<avr_uart_t*>(io);
            }
        }
        if (uart == nullptr) {
            throw std::runtime_error("the simulated core has no UART");
        }
        // Neither sleeping in status reads nor echoing lines on the console.
        std::uint32_t flags = 0;
        avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS(UART_NAME), &flags);
        avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(UART_NAME), UART_IRQ_OUTPUT), uart_output,
                                this);
        uart_input = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(UART_NAME), UART_IRQ_INPUT);
        avr_register_io_write(avr, UCSRB, transmitter_switched, this);
    }

    void attach_fuse_and_timing_models() {
        library_watchdog_write = take_over_write(WDTCSR, watchdog_control_written);
        library_eeprom_write = take_over_write(EECR, eeprom_control_written);
        library_spm_control_write = take_over_write(SPMCSR, spm_control_written);
    }

    // What every reset from outside leaves besides the library's own reset.
    void after_reset(std::uint8_t cause) {
        reset_uart_as_silicon();
        transmit_interrupt_enabled = false;
        avr->data[MCUSR] |= cause;
        start_watchdog_if_always_on();
    }
};

std::unique_ptr<Chip::Core> Chip::power_up(const bootsim::Flash& flash, const Fuses& fuses, TransmitSink on_transmit,
                                           std::vector<FlashWatch> watches, RuleSink on_rule_broken) {
    auto core = std::make_unique<Core>();
    core->on_rule_broken = std::move(on_rule_broken);
    avr_global_logger_set(log_to_standard_error);
    core->on_transmit = std::move(on_transmit);
    core->fuses = fuses;
    core->flash_watches = std::move(watches);
    avr_t* avr = avr_make_mcu_by_name(MCU);
    if (avr == nullptr) {
        throw std::runtime_error("libsimavr does not know the attiny2313");
    }
    core->avr = avr;
    avr_init(avr);
    give_the_data_space_every_address(avr);
    give_the_flash_every_address(avr);
    avr->log = LOG_ERROR;
    avr->frequency = CLOCK_HZ;  // avr_init sets 1 MHz
    avr->sleep = no_sleep;
    if (avr->flashend + 1 != FLASH_SIZE) {
        throw std::runtime_error("the simulated core's flash is not 2048 bytes");
    }
    std::copy(flash.begin(), flash.end(), avr->flash);
    mirror_the_flash(avr);
    avr->codeend = avr->flashend;
    fill_with_noise(avr);
    core->attach_uart();
    core->add_self_programming();
    core->attach_fuse_and_timing_models();
    core->count_resets();
    core->after_reset(PORF);
    return core;
}

Chip::Chip(const bootsim::Flash& flash, const Fuses& fuses, TransmitSink on_transmit)
    : core_(power_up(flash, fuses, std::move(on_transmit), {}, {})) {}

Chip::~Chip() = default;

void Chip::reset(Cycles delay) {
    ++core_->external_resets;
    avr_reset(core_->avr);
    core_->after_reset(EXTRF);
    core_->avr->state = cpu_Running;
    core_->starts_at = core_->avr->cycle + delay;
}

void Chip::watch_flash(FlashWatch watch) { core_->flash_watches.push_back(std::move(watch)); }

void Chip::report_broken_rules(RuleSink sink) { core_->on_rule_broken = std::move(sink); }

bool Chip::without_power() const { return core_->without_power; }

void Chip::power_on() {
    const bootsim::Flash kept = flash();
    core_ = power_up(kept, core_->fuses, std::move(core_->on_transmit), std::move(core_->flash_watches),
                     std::move(core_->on_rule_broken));
}

void Chip::run_until(Cycles until) {
    avr_t* avr = core_->avr;
    // The library counts a parity bit in every character; the line does not.
    core_->uart->cycles_per_byte = cycles_per_character();
    // Held in reset, the chip lets the time pass.
    if (avr->cycle < core_->starts_at) avr->cycle = std::min(until, core_->starts_at);
    while (avr->cycle < until) {
        if (!running()) {
            avr->cycle = until;
            return;
        }
        // The program counter has only the bits the flash needs: a jump or
        // a return through a garbage address (code a power cut tore) lands
        // inside the flash on the chip, never past its end.
        avr->pc &= avr->flashend;
        avr_run(avr);
    }
}

Cycles Chip::cycle() const { return core_->avr->cycle; }

std::uint64_t Chip::watchdog_resets() const { return core_->resets - core_->external_resets; }

bool Chip::running() const {
    const int state = core_->avr->state;
    return state == cpu_Running || state == cpu_Sleeping;
}

// Held in reset, the CPU runs nothing at all.
bool Chip::in_application() const {
    return core_->avr->cycle >= core_->starts_at && core_->avr->pc < bootsim::BOOTLOADER_START;
}

bool Chip::receiver_enabled() const { return (core_->avr->data[UCSRB] & RXEN) != 0; }

bootsim::CharacterFormat Chip::uart_format() const { return core_->uart_format(); }

Cycles Chip::cycles_per_character() const {
    const bootsim::CharacterFormat format = uart_format();
    return static_cast<Cycles>(format.bits() * (CLOCK_HZ / format.bit_rate) + 0.5);
}

std::size_t Chip::unread_characters() const { return core_->unread_characters(); }

bool Chip::receive_line_pulled_up() const {
    const std::uint8_t* data = core_->avr->data;
    return (data[PORTD] & RXD_PIN) != 0 && (data[DDRD] & RXD_PIN) == 0;
}

void Chip::receive(std::uint8_t byte, Cycles delay, bool framing_error, bool overrun) {
    // The library raises RXC one character time after a character enters an
    // empty receive queue; for this character that time is `delay`.
    core_->uart->cycles_per_byte = std::max<Cycles>(delay, 1);
    const std::uint32_t framing = framing_error ? static_cast<std::uint32_t>(UART_INPUT_FE) : 0U;
    avr_raise_irq(core_->uart_input, byte | framing);
    core_->uart->cycles_per_byte = cycles_per_character();
    // The library has no overrun: DOR goes with the character until UDR is
    // read, and the line hands over the next one only after that.
    std::uint8_t& status = core_->avr->data[UCSRA];
    status = static_cast<std::uint8_t>(overrun ? status | DOR : status & ~DOR);
}

bootsim::Flash Chip::flash() const {
    bootsim::Flash flash{};
    std::copy_n(core_->avr->flash, FLASH_SIZE, flash.begin());
    return flash;
}

}  // namespace vchip
