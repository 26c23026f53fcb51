/* The applications of the power-cut campaign: each prints GREETING once on
 * the UART (19200 Bd at the board's 7.3728 MHz) and then idles. A table of
 * TABLE_BYTES bytes of TABLE_FILL spreads it over several pages; it prints
 * "torn" instead when the table is not all its own, so its greeting proves
 * that every page of it is the one it was built with.
 * Build: avr-gcc -mmcu=attiny2313 -Os -DTABLE_BYTES=.. -DTABLE_FILL=.. -DGREETING='"..."' */
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>

#define F_CPU 7372800UL
#define BAUD 19200UL

static const uint8_t TABLE[TABLE_BYTES] PROGMEM = {[0 ... TABLE_BYTES - 1] = TABLE_FILL};

static void put_text(const char* text) {
    for (; *text; ++text) {
        while (!(UCSRA & (1 << UDRE))) {
        }
        UDR = *text;
    }
}

int main(void) {
    UBRRL = (uint8_t)(F_CPU / (16UL * BAUD) - 1);
    UCSRB = 1 << TXEN;
    uint8_t whole = 1;
    for (uint16_t i = 0; i < TABLE_BYTES; ++i)
        if (pgm_read_byte(&TABLE[i]) != TABLE_FILL) whole = 0;
    put_text(whole ? GREETING "\r\n" : "torn\r\n");
    for (;;) {
    }
}
