; Applications that look at the chip the bootloader hands over, or hand it
; back in a state a reset would not leave. Linked at 0 with their own vector
; table; the test moves their reset jump as the tool does. One of:
;   REPORT_STATE     prints what it found at its start, at 19200 Bd:
;                    "GPIOR0=xx PORTD=xx SP=xx TXC=n" (n: transmit-complete
;                    interrupts taken between enabling TXCIE and the first
;                    character), then, unless GPIOR0 holds WDRF, lets the
;                    watchdog reset the chip
;   UART_CHANGED     prints "to the bootloader" at 19200 Bd, sets U2X, 7E2
;                    framing and UBRRH, then jumps to 0 as a soft reset into
;                    the bootloader does
;   EEPROM_THEN_BOOT waits for a byte at TRIGGER_UBRR, starts an EEPROM write
;                    and jumps to 0 at once
;   PERIPHERALS_THEN_BOOT prints at 19200 Bd "TCCR0B=xx TIMSK=xx TIFR=xx
;                    GIMSK=xx EIFR=xx GPIOR0=xx"; after a power-on it then
;                    starts timer 0 with its overflow interrupt enabled,
;                    enables the external and pin-change interrupts, waits
;                    until an overflow and a change of INT0 are pending and
;                    jumps to 0 with interrupts off

#include <avr/io.h>

	.equ UBRR_19200_AT_7372800HZ, 23
	.equ TX_VECTOR, 9                   ; USART0 TX complete

	.text
vectors:
	rjmp start
	.org TX_VECTOR * 2
	rjmp transmit_complete

start:
	in r4, _SFR_IO_ADDR(SPL)            ; before anything else: what the bootloader left
	ldi r16, lo8(RAMEND)
	out _SFR_IO_ADDR(SPL), r16
#if defined(REPORT_STATE)
	in r5, _SFR_IO_ADDR(PORTD)
	in r6, _SFR_IO_ADDR(GPIOR0)
	clr r20                             ; transmit-complete interrupts taken
	ldi r16, UBRR_19200_AT_7372800HZ
	out _SFR_IO_ADDR(UBRRL), r16
	ldi r16, (1 << TXEN) | (1 << TXCIE)
	out _SFR_IO_ADDR(UCSRB), r16
	sei
	nop
	nop
	cli
	ldi r16, 1 << TXEN
	out _SFR_IO_ADDR(UCSRB), r16
	ldi ZL, lo8(gpior_text)
	ldi ZH, hi8(gpior_text)
	rcall print_text
	mov r24, r6
	rcall print_hex
	rcall print_text                    ; " PORTD="
	mov r24, r5
	rcall print_hex
	rcall print_text                    ; " SP="
	mov r24, r4
	rcall print_hex
	rcall print_text                    ; " TXC="
	mov r24, r20
	subi r24, -'0'
	rcall print_character
	rcall print_text                    ; "\r\n"
	sbrc r6, WDRF
	rjmp stay
	ldi r16, (1 << WDCE) | (1 << WDE)   ; the shortest period, as avr-libc's
	out _SFR_IO_ADDR(WDTCSR), r16       ; wdt_enable sets it; no wdr follows
	ldi r16, 1 << WDE
	out _SFR_IO_ADDR(WDTCSR), r16
stay:
	rjmp stay
#elif defined(UART_CHANGED)
	ldi r16, UBRR_19200_AT_7372800HZ
	out _SFR_IO_ADDR(UBRRL), r16
	ldi r16, 1 << TXEN
	out _SFR_IO_ADDR(UCSRB), r16
	ldi ZL, lo8(leaving_text)
	ldi ZH, hi8(leaving_text)
	rcall print_text
	ldi r16, 1 << TXC                   ; the last character has left
	out _SFR_IO_ADDR(UCSRA), r16
wait_sent:
	sbis _SFR_IO_ADDR(UCSRA), TXC
	rjmp wait_sent
	ldi r16, 1 << U2X
	out _SFR_IO_ADDR(UCSRA), r16
	ldi r16, (1 << UPM1) | (1 << USBS) | (1 << UCSZ1)
	out _SFR_IO_ADDR(UCSRC), r16
	ldi r16, 1
	out _SFR_IO_ADDR(UBRRH), r16
	rjmp soft_reset
#elif defined(EEPROM_THEN_BOOT)
	ldi r16, TRIGGER_UBRR
	out _SFR_IO_ADDR(UBRRL), r16
	ldi r16, 1 << RXEN
	out _SFR_IO_ADDR(UCSRB), r16
wait_trigger:
	sbis _SFR_IO_ADDR(UCSRA), RXC
	rjmp wait_trigger
	in r16, _SFR_IO_ADDR(UDR)
	out _SFR_IO_ADDR(EEAR), r1
	out _SFR_IO_ADDR(EEDR), r16
	sbi _SFR_IO_ADDR(EECR), EEMPE
	sbi _SFR_IO_ADDR(EECR), EEPE
	rjmp soft_reset
#elif defined(PERIPHERALS_THEN_BOOT)
	in r6, _SFR_IO_ADDR(GPIOR0)
	ldi r16, UBRR_19200_AT_7372800HZ
	out _SFR_IO_ADDR(UBRRL), r16
	ldi r16, 1 << TXEN
	out _SFR_IO_ADDR(UCSRB), r16
	ldi ZL, lo8(peripherals_text)
	ldi ZH, hi8(peripherals_text)
	rcall print_text                    ; "TCCR0B="
	in r24, _SFR_IO_ADDR(TCCR0B)
	rcall print_hex
	rcall print_text                    ; " TIMSK="
	in r24, _SFR_IO_ADDR(TIMSK)
	rcall print_hex
	rcall print_text                    ; " TIFR="
	in r24, _SFR_IO_ADDR(TIFR)
	rcall print_hex
	rcall print_text                    ; " GIMSK="
	in r24, _SFR_IO_ADDR(GIMSK)
	rcall print_hex
	rcall print_text                    ; " EIFR="
	in r24, _SFR_IO_ADDR(EIFR)
	rcall print_hex
	rcall print_text                    ; " GPIOR0="
	mov r24, r6
	rcall print_hex
	rcall print_text                    ; "\r\n"
	ldi r16, 1 << TXC                   ; the last character has left
	out _SFR_IO_ADDR(UCSRA), r16
1:	sbis _SFR_IO_ADDR(UCSRA), TXC
	rjmp 1b
	sbrs r6, PORF
	rjmp stay_here
	ldi r16, 1 << CS00
	out _SFR_IO_ADDR(TCCR0B), r16
	ldi r16, 1 << TOIE0
	out _SFR_IO_ADDR(TIMSK), r16
	ldi r16, 0xFF
	out _SFR_IO_ADDR(PCMSK), r16
	ldi r16, (1 << INT0) | (1 << PCIE)
	out _SFR_IO_ADDR(GIMSK), r16
	ldi r16, 1 << ISC00                 ; any change of INT0
	out _SFR_IO_ADDR(MCUCR), r16
	sbi _SFR_IO_ADDR(DDRD), PD2
	sbi _SFR_IO_ADDR(PORTD), PD2
2:	in r16, _SFR_IO_ADDR(TIFR)
	sbrs r16, TOV0
	rjmp 2b
	rjmp soft_reset
stay_here:
	rjmp stay_here
#else
#error "choose REPORT_STATE, UART_CHANGED, EEPROM_THEN_BOOT or PERIPHERALS_THEN_BOOT"
#endif

; Into the bootloader through word 0, as avr-libc's bad-interrupt handler or
; an application's own "enter the bootloader" command does.
soft_reset:
	clr ZL
	clr ZH
	ijmp

transmit_complete:
	inc r20
	reti

; Prints the text at Z up to its 0; Z is then at the next text.
print_text:
	lpm r24, Z+
	tst r24
	breq 1f
	rcall print_character
	rjmp print_text
1:	ret

print_hex:
	push r24
	swap r24
	rcall print_digit
	pop r24
print_digit:
	andi r24, 0x0F
	subi r24, -'0'
	cpi r24, '9' + 1
	brlo print_character
	subi r24, '9' + 1 - 'a'
print_character:
	sbis _SFR_IO_ADDR(UCSRA), UDRE
	rjmp print_character
	out _SFR_IO_ADDR(UDR), r24
	ret

leaving_text:
	.asciz "to the bootloader\r\n"
gpior_text:
	.asciz "GPIOR0="
	.asciz " PORTD="
	.asciz " SP="
	.asciz " TXC="
	.asciz "\r\n"
peripherals_text:
	.asciz "TCCR0B="
	.asciz " TIMSK="
	.asciz " TIFR="
	.asciz " GIMSK="
	.asciz " EIFR="
	.asciz " GPIOR0="
	.asciz "\r\n"
