/*
 * Passes the command line to runVannorel, whose result becomes the exit status.
 */
#include "vannorel.h"

int main(int argc, char** argv) { return runVannorel(argc, argv); }
