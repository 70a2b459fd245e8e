/*
 * Hands the arguments to GuardMain and returns its exit code.
 */
#include "guard/guard_main.h"

int main(int argc, char** argv) {
    return tavix::guard::GuardMain(argc, argv);
}
