/* The boot ROM: code and constants at the reset vector in ROM; the kernel's
   variables live in the first 64 KiB of RAM, copied or cleared by the start
   file. The image is padded to 512 KiB by the build script. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

MEMORY
{
  rom (rx) : ORIGIN = 0xBFC00000, LENGTH = 512K
  kram (rw) : ORIGIN = 0x80001000, LENGTH = 0xC000
}

SECTIONS
{
  .text : {
    KEEP(*(.text.reset))
    . = 0x180;
    KEEP(*(.text.bev))
    *(.text .text.*)
  } > rom
  .rodata : { *(.rodata .rodata.*) } > rom
  . = ALIGN(4);
  _rom_data = .;
  .data : AT(_rom_data) { _data_start = .; *(.data .data.* .sdata .sdata.*) . = ALIGN(4); _data_end = .; } > kram
  .bss (NOLOAD) : { _bss_start = .; *(.sbss .sbss.* .bss .bss.* COMMON) . = ALIGN(4); _bss_end = .; } > kram

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*) *(.gnu.attributes)
    *(.mdebug*) *(.eh_frame*) *(.rel.dyn)
  }
}
