/* The boot ROM's kernel: hardware registers, the exception service, the
   kernel-call tables, character output and the CD file calls. */
#ifndef BOOTROM_KERNEL_H
#define BOOTROM_KERNEL_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

#define REG32(a) (*(volatile u32*)(a))
#define REG16(a) (*(volatile u16*)(a))
#define REG8(a) (*(volatile u8*)(a))

#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)
#define GP0 REG32(0x1F801810)
#define GP1 REG32(0x1F801814)
#define GPUSTAT REG32(0x1F801814)
#define DPCR REG32(0x1F8010F0)
#define DICR REG32(0x1F8010F4)

/* Fixed kernel words other programs and the host's tests read. */
#define K_TTY_MAGIC (*(volatile u32*)0x8000F000)   /* "TTY0" once set up */
#define K_TTY_COUNT (*(volatile u32*)0x8000F004)   /* characters written in all */
#define K_BOOT_STATE (*(volatile u32*)0x8000F008)  /* 1 booting, 2 program entered, 0xE0+n error */
#define K_VSYNC_COUNT (*(volatile u32*)0x8000F00C) /* vblank interrupts serviced */
#define K_TTY_BUF ((volatile char*)0x8000F010)
#define K_TTY_SIZE 0xFF0u

void k_putchar(int c);
void k_puts(const char* s);
int k_printf(const char* fmt, ...);
void* k_memcpy(void* d, const void* s, u32 n);
void* k_memset(void* d, int c, u32 n);
int k_strlen(const char* s);
int k_strcmp(const char* a, const char* b);
void kernel_init(void);

/* CD-ROM and ISO 9660. */
int cd_init(void);
int cd_read_sectors(u32 lba, u32 count, void* dst);
int iso_find(const char* path, u32* lba, u32* size); /* 0 found */
int k_open(const char* name, int mode);
int k_read(int fd, void* dst, int len);
int k_lseek(int fd, int off, int how);
int k_close(int fd);

/* Error screen (never returns). */
void boot_fail(int code, const char* what, const char* detail) __attribute__((noreturn));

#endif
