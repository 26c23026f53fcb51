/* An application that talks at another rate than its bootloader: it waits
 * about 100 ms, as applications that set up their hardware first do, then
 * greets once at BAUD (given at build time) and idles. */
#include <avr/io.h>

#define F_CPU 7372800UL
#ifndef BAUD
#error "build with -DBAUD=<rate>"
#endif
#define STRINGIFY(x) #x
#define TEXT_OF(x) STRINGIFY(x)

static const char GREETING[] = "hello at " TEXT_OF(BAUD) "\r\n";

/* About 100 ms at 7.3728 MHz: some 7 cycles per round. */
#define SETTLE_ROUNDS 100000UL

int main(void) {
    for (volatile unsigned long i = 0; i < SETTLE_ROUNDS; ++i) {
    }
    UBRRH = (unsigned char)((F_CPU / (16UL * BAUD) - 1) >> 8);
    UBRRL = (unsigned char)(F_CPU / (16UL * BAUD) - 1);
    UCSRB = (1 << TXEN);
    UCSRC = (1 << UCSZ1) | (1 << UCSZ0);
    for (const char* p = GREETING; *p; ++p) {
        while (!(UCSRA & (1 << UDRE))) {
        }
        UDR = *p;
    }
    for (;;) {
    }
}
