; An application that prints TEXT once on the UART (19200 Bd at 7.3728 MHz) and
; stops the CPU, or with REPEAT prints it over and over, as a board that
; reports its measurements does. Its reset vector is the instruction under test, chosen with
; ENTRY_BACKWARD_RJMP or ENTRY_RCALL; its entry point sits near the end of the
; application area, and every word between is a trap, so that a jump that
; misses the entry point never slides into it.

#include <avr/io.h>

	.equ FLASH_WORDS, 0x0400
	.equ RJMP_OPCODE, 0xC000
	.equ OFFSET_MASK, 0x0FFF
	.equ ENTRY_WORD, 0x0300
	.equ UBRR_19200_AT_7372800HZ, 23

	.text
reset:
#if defined(ENTRY_BACKWARD_RJMP)
	; rjmp start, encoded as a jump backwards past word 0 that wraps around
	; the end of the flash; the assembler only emits the forward encoding.
	.word RJMP_OPCODE | (((start - reset) / 2 - 1 - FLASH_WORDS) & OFFSET_MASK)
#elif defined(ENTRY_RCALL)
	rcall start
#else
#error "choose ENTRY_BACKWARD_RJMP or ENTRY_RCALL"
#endif

	.rept ENTRY_WORD - (. - reset) / 2
1:	rjmp 1b
	.endr

start:
	ldi r16, UBRR_19200_AT_7372800HZ
	out _SFR_IO_ADDR(UBRRL), r16
	ldi r16, 1 << TXEN
	out _SFR_IO_ADDR(UCSRB), r16
	ldi r30, lo8(text)
	ldi r31, hi8(text)
next_character:
	lpm r16, Z+
	tst r16
	breq stop
wait_for_transmitter:
	sbis _SFR_IO_ADDR(UCSRA), UDRE
	rjmp wait_for_transmitter
	out _SFR_IO_ADDR(UDR), r16
	rjmp next_character
stop:
#if defined(REPEAT)
	rjmp start
#else
	; Sleeping with interrupts off ends the simulator's run.
	cli
	sleep
#endif

text:
	.asciz TEXT
