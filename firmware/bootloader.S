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
	; The receive wait below takes 7 cycles a round: about one second of them.
	.equ WAIT_ROUNDS, F_CPU / 7

	.equ page_buffer, 0x0060            ; start of the SRAM

	; r2 is zero throughout; T is set once the host has sent a well-formed
	; frame; r17 sums every received byte of the frame under way.
	.equ zero, 2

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
	ldi r16, lo8(RAMEND)
	out _SFR_IO_ADDR(SPL), r16
	; A watchdog reset leaves the watchdog running at its shortest period.
	out _SFR_IO_ADDR(MCUSR), zero
	ldi r16, (1 << WDCE) | (1 << WDE)
	out _SFR_IO_ADDR(WDTCSR), r16
	out _SFR_IO_ADDR(WDTCSR), zero
	ldi r16, UBRR_VALUE
	out _SFR_IO_ADDR(UBRRL), r16
	ldi r16, (1 << RXEN) | (1 << TXEN)  ; 8N1 is the reset state of UCSRC
	out _SFR_IO_ADDR(UCSRB), r16
	clt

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
	set
	cpi r20, CMD_READ_PAGE
	breq read_page
	cpi r20, CMD_RUN
	brne next_frame                     ; unknown codes are ignored

run_application:
	rcall application_erased
	brne start_application
	ldi r24, REPLY_NO_APPLICATION
	rjmp reply
start_application:
	ldi r24, REPLY_STARTED
	rcall transmit
wait_sent:
	sbis _SFR_IO_ADDR(UCSRA), TXC
	rjmp wait_sent
	rjmp enter_application

read_page:
	ldi r18, PAGE_BYTES
read_next:
	andi ZH, hi8(FLASH_BYTES - 1)       ; wraps round the flash as the chip does
	lpm r24, Z+
	rcall transmit
	dec r18
	brne read_next
	rjmp next_frame

write_page:
	ldi YL, lo8(page_buffer)
	clr YH
	ldi r18, PAGE_BYTES
take_data:
	rcall receive
	st Y+, r24
	dec r18
	brne take_data
	ldi r24, REPLY_BAD_CHECK
	tst r17
	brne reply
	set
	ldi r24, REPLY_PROTECTED
	mov r16, ZL
	andi r16, PAGE_BYTES - 1
	brne reply                          ; not the start of a page
	cpi ZL, lo8(BOOT_START)
	ldi r16, hi8(BOOT_START)
	cpc ZH, r16
	brsh reply                          ; the bootloader never overwrites itself
	ldi r19, REPLY_WRITTEN
	; Page 0 keeps the jump into the bootloader at word 0, whatever was sent,
	; so that no host can leave a chip that does not start the bootloader.
	mov r16, ZL
	or r16, ZH
	brne program
	ldi r16, lo8(BOOT_JUMP)
	lds r24, page_buffer
	cpse r24, r16
	ldi r19, REPLY_PROTECTED
	sts page_buffer, r16
	ldi r16, hi8(BOOT_JUMP)
	lds r24, page_buffer + 1
	cpse r24, r16
	ldi r19, REPLY_PROTECTED
	sts page_buffer + 1, r16
program:
	ldi r16, (1 << CTPB) | (1 << SELFPRGEN)
	rcall spm_wait
	ldi r16, (1 << PGERS) | (1 << SELFPRGEN)
	rcall spm_wait
	ldi YL, lo8(page_buffer)
	ldi r18, PAGE_BYTES / 2
fill_word:
	ld r0, Y+
	ld r1, Y+
	ldi r16, 1 << SELFPRGEN
	rcall spm_wait
	adiw ZL, 2
	dec r18
	brne fill_word
	sbiw ZL, PAGE_BYTES
	ldi r16, (1 << PGWRT) | (1 << SELFPRGEN)
	rcall spm_wait
	mov r24, r19
reply:
	rcall transmit
	rjmp next_frame

;--------------------------------------------------------------------------
; One SPM with the command in r16 on the page or word at Z; returns when the
; flash is done with it.
spm_wait:
	out _SFR_IO_ADDR(SPMCSR), r16
	spm
spm_busy:
	in r16, _SFR_IO_ADDR(SPMCSR)
	sbrc r16, SELFPRGEN
	rjmp spm_busy
	ret

; Sends r24. TXC is cleared with each byte, so it is set again only once the
; last byte has left the shift register.
transmit:
	sbis _SFR_IO_ADDR(UCSRA), UDRE
	rjmp transmit
	ldi r16, 1 << TXC
	out _SFR_IO_ADDR(UCSRA), r16
	out _SFR_IO_ADDR(UDR), r24
	ret

; The next received byte in r24, added to r17. Until the host has sent a
; well-formed frame, a second without any byte starts the application, if
; there is one; after that the bootloader waits as long as it takes.
receive:
	ldi XL, lo8(WAIT_ROUNDS)
	ldi XH, hi8(WAIT_ROUNDS)
	ldi r23, hlo8(WAIT_ROUNDS)
receive_wait:
	sbic _SFR_IO_ADDR(UCSRA), RXC
	rjmp receive_take
	sbiw XL, 1
	sbci r23, 0
	brne receive_wait
	brts receive
	rcall application_erased
	breq receive
	rjmp enter_application
receive_take:
	in r24, _SFR_IO_ADDR(UDR)
	add r17, r24
	ret

; Z flag set when the application's reset jump is erased: there is nothing
; to start.
application_erased:
	ldi ZL, lo8(APP_VECTOR)
	ldi ZH, hi8(APP_VECTOR)
	lpm r24, Z+
	lpm r25, Z
	and r24, r25
	cpi r24, ERASED
	ret

; Hands the chip over as reset leaves the UART, through the application's
; relocated reset jump.
enter_application:
	out _SFR_IO_ADDR(UCSRB), zero
	out _SFR_IO_ADDR(UBRRL), zero
	ldi ZL, lo8(APP_VECTOR / 2)
	ldi ZH, hi8(APP_VECTOR / 2)
	ijmp

	.if . - boot > BOOT_BYTES
	.error "the bootloader does not fit its area"
	.endif
