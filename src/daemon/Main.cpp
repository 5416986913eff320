/*
 * Hands the arguments to serverMain, whose result becomes the exit status.
 */
#include "daemon/Startup.h"

int main(int argc, char** argv) {
    return pyrelle::serverMain(argc, argv);
}
