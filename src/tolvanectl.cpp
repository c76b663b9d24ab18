/*
 * Passes the command line to RunTolvaneCtl; its result becomes the exit code.
 */
#include "app/ControlClient.h"

int main(int argc, char** argv) { return tolvane::RunTolvaneCtl(argc, argv); }
