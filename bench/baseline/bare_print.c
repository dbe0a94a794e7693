/* The floor of the start-up benchmark: a plain C program, built with the
   project's compiler and default linking, that prints one line and ends. */
#include <stdio.h>

int main(void) {
    fputs("{}\n", stdout);
    return 0;
}
