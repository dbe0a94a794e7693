// The baseline of the start-up benchmark: a plain C++ program, built with the
// project's compiler and linked exactly like halvix (halvix_link_as_shipped),
// that prints one line and ends.
#include <iostream>

int main() {
    std::cout << "{}" << std::endl;
    return 0;
}
