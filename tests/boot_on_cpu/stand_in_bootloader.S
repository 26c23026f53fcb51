; What the bootloader does when no host talks to it, and nothing else: go
; on to the application through its relocated reset jump, the last word
; below the bootloader area. Linked at the start of that area.

	.equ APPLICATION_VECTOR, 0x06BE     ; byte address of the relocated jump
	.equ AREA_BYTES, 0x0800 - 0x06C0

	.text
boot:
	ldi r30, lo8(APPLICATION_VECTOR / 2)
	ldi r31, hi8(APPLICATION_VECTOR / 2)
	ijmp

	; A wrong application jump that lands in the rest of the area stops here
	; in a loop, instead of running into erased words that the simulator
	; takes for a crash.
	.rept (AREA_BYTES - (. - boot)) / 2
1:	rjmp 1b
	.endr
