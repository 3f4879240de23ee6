// Pellwick: makes a Lumetra 3D sensor available to GigE Vision clients.
#include "PellwickShell.h"

int main(int argc, char** argv) { return pellwick::RunPellwick(argc, argv); }
