/* Kernel calls of the boot ROM as a program on a disc makes them: strings,
   memory, setjmp/longjmp, character output and the custom exception exit. */
#define OUT ((volatile unsigned int*)0x80180000)

/* Each stub loads the function number in the delay slot of its jump, which noreorder keeps in
   place. It leaves the argument registers and $ra alone, so the kernel function sees the C
   caller's arguments and returns straight to that caller. */
#define KCALL(name, table, num)                                            \
  __asm__(".text\n.set push\n.set noreorder\n.globl " #name "\n" #name ":\n" \
          "  li $t2, " #table "\n  jr $t2\n  li $t1, " #num "\n.set pop\n")

KCALL(k_strlen, 0xA0, 0x1B);
KCALL(k_strcmp, 0xA0, 0x17);
KCALL(k_memcpy, 0xA0, 0x2A);
KCALL(k_memset, 0xA0, 0x2B);
KCALL(k_setjmp, 0xA0, 0x13);
KCALL(k_longjmp, 0xA0, 0x14);
KCALL(k_toupper, 0xA0, 0x25);
KCALL(k_printf, 0xA0, 0x3F);
KCALL(k_unknown, 0xC0, 0x1F);
KCALL(k_default_exit, 0xB0, 0x18);
KCALL(k_custom_exit, 0xB0, 0x19);

#define I_STAT (*(volatile unsigned int*)0x1F801070)
#define I_MASK (*(volatile unsigned int*)0x1F801074)

int k_strlen(const char* s);
int k_strcmp(const char* a, const char* b);
void* k_memcpy(void* d, const void* s, unsigned n);
void* k_memset(void* d, int c, unsigned n);
int k_setjmp(unsigned* buf) __attribute__((returns_twice));
void k_longjmp(unsigned* buf, int v) __attribute__((noreturn));
int k_toupper(int c);
int k_printf(const char* fmt, ...);
int k_unknown(void);
void k_default_exit(void);
void k_custom_exit(unsigned* buf);

static void exit_critical(void) { __asm__ volatile("li $a0, 2\n\tsyscall" : : : "a0", "v0", "memory"); }
static void enter_critical(void) { __asm__ volatile("li $a0, 1\n\tsyscall" : : : "a0", "v0", "memory"); }

static unsigned hook[12];

int main(void) {
  char buf[32];
  unsigned jb[12];
  /* Volatile, so that the 1 stored between k_setjmp and k_longjmp survives the second return;
     OUT[4] then gets 1 + 10 = 11. */
  volatile int n = 0;
  OUT[0] = (unsigned)k_strlen("tarnwheel");
  OUT[1] = k_strcmp("abc", "abd") < 0;
  k_memset(buf, 'x', 8);
  /* The fill writes no terminator, and the k_strlen below needs one. */
  buf[8] = 0;
  OUT[2] = (unsigned)k_strlen(buf);
  k_memcpy(buf, "hello", 6);
  OUT[3] = k_strcmp(buf, "hello") == 0;
  if (k_setjmp(jb) == 0) {
    n = 1;
    k_longjmp(jb, 5);
  }
  n += 10;
  OUT[4] = (unsigned)n;
  OUT[5] = (unsigned)k_toupper('q');
  OUT[6] = (unsigned)k_unknown();
  k_printf("calls %d %s %x %c%%\n", 42, "ok", 0xBEEF, 'z');
  /* The custom exit: after the next interrupt the handler continues at the
     hook as if k_setjmp returned 1. */
  volatile unsigned spins = 0;
  if (k_setjmp(hook) == 0) {
    k_custom_exit(hook);
    /* Writing 0 to bit 0 acknowledges a vblank already pending; bits written as 1 stay as they
       are. The hook is set before interrupts are unmasked and enabled, because the loop below has
       no other way out. */
    I_STAT = ~1u;
    I_MASK = 1;
    exit_critical();
    for (;;) ++spins;
  }
  enter_critical();
  I_MASK = 0;
  k_default_exit();
  OUT[7] = spins > 0 ? 0xE817u : 0u;
  return 0x600D;
}
