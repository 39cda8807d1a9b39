// The program's entry logic: command line, usage banner, detection, files,
// exit status.
#pragma once

// Prints the six-line usage banner on standard output.
void printUsage();

// Runs one conversion for the given argument vector (argv[0] is the program
// name) and returns the exit status: 0 after a complete conversion, 1 in
// every other case.
int runDriver(int argc, char* argv[]);
