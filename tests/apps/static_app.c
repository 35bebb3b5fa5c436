/* An application without any dependency, for runs where nothing of the
 * machine is at hand: prints its arguments, one a line, and exits with
 * status 42. */
#include <stdio.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("argument %s\n", argv[i]);
  return 42;
}
