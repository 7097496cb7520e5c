/*
 * Hands the process arguments to Program::Main and returns its result as the exit status.
 */
#include "Program.h"

int main(int argc, char** argv) { return VantorServer::Program::Main(argc, argv); }
