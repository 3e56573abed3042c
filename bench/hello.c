/* The start-up floor: what any program on this machine pays to run and print one line. */
#include <stdio.h>

int main(void) {
  puts("hello");
  return 0;
}
