/* Kernel event calls made the way a game makes them: a jump to 0xB0 with
   the function number in t1. One event calls a handler that counts its
   deliveries; another is only marked and then tested. A disabled event is
   not delivered. */
#define OUT ((volatile unsigned int*)0x80180000)

int OpenEvent(unsigned cls, unsigned event, unsigned mode, void (*handler)(void));
int DeliverEvent(unsigned cls, unsigned event);
int CloseEvent(int ev);
int TestEvent(int ev);
int EnableEvent(int ev);
int DisableEvent(int ev);

__asm__(".set push\n"
        ".set noreorder\n"
        ".globl DeliverEvent\nDeliverEvent:\n  li $t2, 0xB0\n  jr $t2\n  li $t1, 0x07\n"
        ".globl OpenEvent\nOpenEvent:\n  li $t2, 0xB0\n  jr $t2\n  li $t1, 0x08\n"
        ".globl CloseEvent\nCloseEvent:\n  li $t2, 0xB0\n  jr $t2\n  li $t1, 0x09\n"
        ".globl TestEvent\nTestEvent:\n  li $t2, 0xB0\n  jr $t2\n  li $t1, 0x0B\n"
        ".globl EnableEvent\nEnableEvent:\n  li $t2, 0xB0\n  jr $t2\n  li $t1, 0x0C\n"
        ".globl DisableEvent\nDisableEvent:\n  li $t2, 0xB0\n  jr $t2\n  li $t1, 0x0D\n"
        ".set pop\n");

void on_event(void) { OUT[0] = OUT[0] + 1; }

int main(void) {
  int ev = OpenEvent(0xF0000009u, 0x20, 0x1000, on_event);
  int mk = OpenEvent(0xF2000001u, 0x2, 0x2000, 0);
  OUT[1] = ev;
  OUT[2] = mk;
  EnableEvent(ev);
  EnableEvent(mk);
  OUT[3] = TestEvent(mk);
  for (int i = 0; i < 3; i++) DeliverEvent(0xF0000009u, 0x20);
  DeliverEvent(0xF2000001u, 0x2);
  OUT[4] = TestEvent(mk);
  OUT[5] = TestEvent(mk);
  DisableEvent(ev);
  DeliverEvent(0xF0000009u, 0x20);
  OUT[6] = OUT[0];
  OUT[7] = CloseEvent(ev);
  OUT[8] = CloseEvent(mk);
  return 0;
}
