; Serial bootloader for the ATtiny2313: 2048 bytes of flash, 32-byte pages,
; the bootloader itself in the last 320 bytes (0x06C0-0x07FF). It takes
; frames of six bytes, 'b' 'x' code addrLo addrHi check, where the check
; makes code, address, check (and a write's 32 data bytes) sum to 0 mod 256:
;   code 1  write the page; 32 data bytes follow the frame; one reply byte
;   code 2  read 32 bytes from the address; the 32 bytes are the reply
;   code 3  start the application; one reply byte
; Anything that is not a frame is skipped until the next 'b' 'x'.
;
; Built once per line rate: F_CPU and BAUD come from the command line, and
; the divisor must come out exact (7.3728 MHz gives every standard rate).

#include <avr/io.h>

#if !defined(F_CPU) || !defined(BAUD)
#error "build with -DF_CPU=<Hz> -DBAUD=<bit rate>"
#endif

	.equ FLASH_BYTES, 0x0800
	.equ PAGE_BYTES, 32
	.equ BOOT_START, 0x06C0             ; first byte of the bootloader
	.equ BOOT_BYTES, FLASH_BYTES - BOOT_START
	.equ APP_VECTOR, 0x06BE             ; the application's own reset jump, moved there by the host
	.equ APP_CHECK, APP_VECTOR - 2      ; the jump's complement, written with it by the host
	.equ BOOT_JUMP, 0xC000 | (BOOT_START / 2 - 1) ; rjmp from word 0 to BOOT_START
	.equ ERASED, 0xFF

	.equ FRAME_START, 'b'
	.equ FRAME_MARK, 'x'
	.equ CMD_WRITE_PAGE, 1
	.equ CMD_READ_PAGE, 2
	.equ CMD_RUN, 3

	.equ REPLY_WRITTEN, 'A'             ; page programmed as sent
	.equ REPLY_BAD_CHECK, 'C'           ; check byte wrong: nothing written
	.equ REPLY_PROTECTED, 'P'           ; protected flash left as it was (see README)
	.equ REPLY_STARTED, 'R'             ; the application starts now
	.equ REPLY_NO_APPLICATION, 'E'      ; its reset jump is erased: still in the bootloader

	.equ UBRR_VALUE, F_CPU / (16 * BAUD) - 1
	.if (UBRR_VALUE + 1) * 16 * BAUD - F_CPU
	.error "F_CPU gives no exact divisor for BAUD"
	.endif
	.if UBRR_VALUE > 255
	.error "BAUD too low for an 8-bit divisor"
	.endif
	; A round of the receive wait below takes 10 cycles; the entry window is
	; about one second of them.
	.equ WAIT_ROUNDS, F_CPU / 10
	.equ UART_8N1, (1 << UCSZ1) | (1 << UCSZ0)
	.equ WATCHDOG_LONGEST, (1 << WDP3) | (1 << WDP0) ; 8 s; off unless WDTON
	.equ WATCHDOG_CHANGE, (1 << WDCE) | (1 << WDE)
	.if WATCHDOG_CHANGE - ((1 << RXEN) | (1 << TXEN))
	.error "the boot code takes WATCHDOG_CHANGE for RXEN | TXEN"
	.endif
	.equ SPM_KEY, 0xA5                  ; r24 holds it only while a page is programmed

	.equ page_buffer, 0x0060            ; start of the SRAM
	; rjmp (0xCxxx): the high byte masked so is 0xC0. The host always moves
	; the reset jump there as an rjmp; an rcall (0xDxxx) is a torn rjmp as
	; often as not (bit 12 left set), so it starts nothing.
	.equ JUMP_MASK, 0xF0
	.equ JUMP_CODE, 0xC0
	.equ COMPLEMENTS, 0xFF              ; a byte plus its complement

	; r29 (YH) is zero throughout; T is set once the bootloader has acted on
	; a frame, or at reset when there is no application to start; r17 sums
	; every received byte of the frame under way; X and r23 count down the
	; entry window.
	.equ zero, 29                       ; YH: the page buffer lies below 0x0100

;--------------------------------------------------------------------------
; The word at address 0: what reset executes first. Part of the image that
; is burnt onto a new chip; the bootloader keeps it in place ever after.
	.section .boot_jump, "ax", @progbits
	.word BOOT_JUMP

;--------------------------------------------------------------------------
	.text
boot:
	cli
	clr zero
	; The reset cause stays readable for the application (see README).
	in r16, _SFR_IO_ADDR(MCUSR)
	out _SFR_IO_ADDR(GPIOR0), r16
	; A watchdog reset leaves the watchdog running at its shortest period,
	; and the WDTON fuse keeps it running whatever is written: clearing
	; WDRF and WDE switches it off where it can be, and the longest period
	; is what remains where it cannot. A jump here from the application
	; shows no reset cause and may have left its timers and interrupts
	; running: the watchdog is then set to its shortest period and waited
	; for, so that everything below starts from a reset.
	out _SFR_IO_ADDR(MCUSR), zero
	ldi r18, WATCHDOG_CHANGE
	ldi r17, 1 << WDE
	tst r16
	breq 1f
	ldi r17, WATCHDOG_LONGEST
1:	out _SFR_IO_ADDR(WDTCSR), r18
	out _SFR_IO_ADDR(WDTCSR), r17
2:	breq 2b                             ; until the watchdog resets the chip
	ldi r16, lo8(RAMEND)
	out _SFR_IO_ADDR(SPL), r16
	; The UART's other registers are as reset leaves them: 8N1, no U2X.
	ldi r16, UBRR_VALUE
	out _SFR_IO_ADDR(UBRRL), r16
	out _SFR_IO_ADDR(UCSRB), r18        ; RXEN and TXEN: the same bits as WATCHDOG_CHANGE
	; An unconnected RXD floats and reads as noise; the pull-up holds it idle.
	sbi _SFR_IO_ADDR(PORTD), PD0
	; XL is left as it is: at most 255 rounds, a third of a millisecond.
	ldi XH, hi8(WAIT_ROUNDS)
	ldi r23, hlo8(WAIT_ROUNDS)
	; Whether there is an application to start is settled here, once: the
	; receive loop touches no register a frame uses. Without one there is
	; no window to run out (T was cleared by the reset).
	rcall slot_check
	breq next_frame
	set

next_frame:
	rcall receive
start_seen:
	cpi r24, FRAME_START
	brne next_frame
	rcall receive
	cpi r24, FRAME_MARK
	brne start_seen                     ; a repeated 'b' may still open a frame
	clr r17
	rcall receive
	mov r20, r24                        ; code
	rcall receive
	mov ZL, r24
	rcall receive
	mov ZH, r24
	rcall receive                       ; the check byte only counts in the sum
	cpi r20, CMD_WRITE_PAGE
	breq write_page
	tst r17
	brne next_frame                     ; a damaged read or run frame gets no answer
	cpi r20, CMD_READ_PAGE
	breq read_page
	cpi r20, CMD_RUN
	brne next_frame                     ; unknown codes are ignored: the window runs on

	; The slot can only have lost its jump through a write, which ended the
	; window: a refused run leaves T as it is.
run_application:
	ldi r24, REPLY_NO_APPLICATION
	rcall slot_check
	brne reply
	ldi r24, REPLY_STARTED
	rcall transmit
wait_sent:
	sbis _SFR_IO_ADDR(UCSRA), TXC
	rjmp wait_sent
	rjmp enter_application

read_page:
	set
	ldi r18, PAGE_BYTES
read_next:
	lpm r24, Z+
	rcall transmit
	dec r18
	brne read_next
	rjmp next_frame

write_page:
	ldi YL, lo8(page_buffer)
take_data:
	rcall receive
	st Y+, r24
	cpi YL, lo8(page_buffer + PAGE_BYTES)
	brne take_data
	ldi r24, REPLY_BAD_CHECK
	tst r17
	brne reply
	set
	ldi r24, REPLY_PROTECTED
	movw r16, ZL
	andi r16, PAGE_BYTES - 1
	brne reply                          ; not the start of a page
	cpi ZL, lo8(BOOT_START)
	sbci r17, hi8(BOOT_START)
	brsh reply                          ; the bootloader's own pages, or beyond the flash
	; The page buffer is empty: reset empties it, and so does every page
	; write, which follows every fill below.
program:
	ldi r24, SPM_KEY                    ; until the reply takes r24
	; While the slot holds a jump, no page is changed beside it: its page is
	; first written again as it is, but with the slot and its check word
	; erased. A host that writes in plain address order ends with the slot's
	; page, its jump and its check word.
	movw r2, ZL
	rcall slot_check
	brne host_page
	andi ZL, ~(PAGE_BYTES - 1)
keep_word:                              ; every word below the check word; the two stay erased
	lpm r0, Z+
	lpm r1, Z
	ldi r16, 1 << SELFPRGEN
	rcall self_program
	adiw ZL, 1
	cpi ZL, lo8(APP_CHECK)
	brne keep_word
	rcall erase_and_write
host_page:
	; Filled from the last word down: Y is left at the end of the data, and
	; Z ends on the page's start, as the erase and the write want it.
	movw ZL, r2
	adiw ZL, PAGE_BYTES
fill_word:
	sbiw ZL, 2
	ld r1, -Y
	ld r0, -Y
	ldi r16, 1 << SELFPRGEN
	rcall self_program
	cpi YL, lo8(page_buffer)
	brne fill_word
	rcall erase_and_write
	ldi r24, REPLY_WRITTEN
reply:
	rcall transmit
	rjmp next_frame

;--------------------------------------------------------------------------
; The page buffer, filled, goes to the page Z points into: the page is
; erased, then written, with Z holding the page's address alone (the chip
; wants the other bits of Z zero for both).
erase_and_write:
	andi ZL, ~(PAGE_BYTES - 1)
	ldi r16, (1 << PGERS) | (1 << SELFPRGEN)
	rcall self_program
	ldi r16, (1 << PGWRT) | (1 << SELFPRGEN)

; One SPM with the command in r16 on the page or word at Z. The chip has no
; read-while-write section: the CPU stands still until a page erase or write
; is done, and a buffer fill is done four cycles after it began. The key and
; the address are tested here, right before the SPM, so that code that runs
; away into this routine with registers the frame parser did not set cannot
; erase the bootloader: such an SPM, and any on the bootloader's own pages,
; is not done. Word 0 is filled with the jump into the bootloader here,
; whatever r0 and r1 hold, so that no path (a host's page 0, code that runs
; away into the loops above) leaves a chip that does not start the
; bootloader. The chip ignores an SPM while an EEPROM write runs (an
; application's, cut short by a jump here or a reset): it is waited for.
self_program:
	cpi r24, SPM_KEY
	brne self_program_done
	cpi ZL, lo8(BOOT_START)
	ldi r25, hi8(BOOT_START)
	cpc ZH, r25
	brsh self_program_done
	cpi ZL, 2                           ; word 0: Z0 does not count for a fill
	cpc ZH, zero
	brsh eeprom_wait
	ldi r25, lo8(BOOT_JUMP)
	mov r0, r25
	ldi r25, hi8(BOOT_JUMP)
	mov r1, r25
eeprom_wait:
	sbic _SFR_IO_ADDR(EECR), EEPE
	rjmp eeprom_wait
	out _SFR_IO_ADDR(SPMCSR), r16
	spm
self_program_done:
	ret

; Z is set (the flag, as by "breq") when the slot holds an rjmp and the
; word before it is its complement; anything else (erased, garbage) starts
; nothing. A power cut that tears the write of the two (or the erase of
; their page) only leaves 1-bits where 0-bits were due (or 0-bits where
; 1-bits were due) in both words alike, and no such pair is complements but
; the one committed. Z is left in the slot's page.
slot_check:
	ldi ZL, lo8(APP_CHECK)
	ldi ZH, hi8(APP_CHECK)
	lpm r16, Z+
	lpm r17, Z+
	lpm r18, Z+
	lpm r25, Z
	add r16, r18
	adc r17, r25
	and r16, r17                        ; COMPLEMENTS when both bytes are
	andi r25, JUMP_MASK
	cpi r25, JUMP_CODE                  ; clears C when it sets Z
	sbci r16, COMPLEMENTS               ; keeps Z only if the result is zero
	ret

; Sends r24. TXC is cleared with each byte, so it is set again only once the
; last byte has left the shift register.
transmit:
	sbis _SFR_IO_ADDR(UCSRA), UDRE
	rjmp transmit
	sbi _SFR_IO_ADDR(UCSRA), TXC
	out _SFR_IO_ADDR(UDR), r24
	ret

; The next received byte in r24, added to r17; a byte with a framing error
; (a line held low, noise) or one that came after an overrun is dropped.
; Until the bootloader has acted on a frame, the entry window runs: it
; counts from reset, whatever arrives, and when it is over the application
; starts (there is one: T was set at reset otherwise). After such a frame
; the bootloader waits as long as it takes.
receive:
	wdr
	sbis _SFR_IO_ADDR(UCSRA), RXC
	rjmp receive_idle
	in r16, _SFR_IO_ADDR(UCSRA)
	in r24, _SFR_IO_ADDR(UDR)
	andi r16, (1 << FE) | (1 << DOR)
	brne receive
	add r17, r24
	ret
receive_idle:
	brts receive
	sbiw XL, 1
	sbci r23, 0
	brne receive
	; the window is over: on into the application

; Hands the chip over as reset leaves it, but for GPIOR0 (the reset cause),
; the watchdog that WDTON keeps running, UBRRL and, when the window ran out,
; the stack pointer (see README: their bytes went to the slot's check),
; through the application's relocated reset jump.
enter_application:
	out _SFR_IO_ADDR(UCSRB), zero
	sbi _SFR_IO_ADDR(UCSRA), TXC
	cbi _SFR_IO_ADDR(PORTD), PD0
	rjmp boot - (BOOT_START - APP_VECTOR) ; the word at APP_VECTOR

	.if . - boot > BOOT_BYTES
	.error "the bootloader does not fit its area"
	.endif
