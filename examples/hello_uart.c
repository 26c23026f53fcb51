/* A small ATtiny2313 application: greets on the UART, then blinks PB0.
 * Used as the sample to flash and as the test that a flashed image boots.
 * Build: avr-gcc -mmcu=attiny2313 -Os -o hello_uart.elf hello_uart.c
 *        avr-objcopy -O ihex hello_uart.elf hello_uart.hex            */
#include <avr/io.h>

/* The board's crystal: 7.3728 MHz divides into every standard rate exactly,
 * which is what the bootloader (firmware/) is built for. */
#ifndef F_CPU
#define F_CPU 7372800UL
#endif
#define BAUD 19200UL

static const char GREETING[] = "hello from vorlaFlash\r\n";

static void uart_init(void) {
    UBRRH = (unsigned char)((F_CPU / (16UL * BAUD) - 1) >> 8);
    UBRRL = (unsigned char)(F_CPU / (16UL * BAUD) - 1);
    UCSRB = (1 << TXEN);
    UCSRC = (1 << UCSZ1) | (1 << UCSZ0);
}

static void uart_put(char c) {
    while (!(UCSRA & (1 << UDRE))) {
    }
    UDR = c;
}

int main(void) {
    uart_init();
    for (const char* p = GREETING; *p; ++p) uart_put(*p);
    DDRB = 1 << PB0;
    for (;;) {
        for (volatile unsigned long i = 0; i < 100000UL; ++i) {
        }
        PORTB ^= 1 << PB0;
    }
}
