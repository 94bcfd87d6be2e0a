/*
 * Starts the program by handing programMain to hostMain, whose result becomes the exit status.
 */
#include "front/entry.h"
#include "platform/host.h"

int main(int argc, char** argv) { return tova::hostMain(argc, argv, tova::programMain); }
