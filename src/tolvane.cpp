/*
 * Passes the command line to RunTolvane; its result becomes the exit code.
 */
#include "app/App.h"

int main(int argc, char** argv) { return tolvane::RunTolvane(argc, argv); }
