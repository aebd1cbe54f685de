/*
 * Hands the command line to runVannorel and exits with its status.
 */
#include "cli/program.h"

int main(int argc, char** argv) { return vannorel::runVannorel(argc, argv); }
