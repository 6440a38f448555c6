#ifndef TESTS_SUPPORT_CIRCUITRUNHOLD_H_
#define TESTS_SUPPORT_CIRCUITRUNHOLD_H_

// Holds every circuit run until it is stopped, for tests of interruption (see circuit::Runner). Linked into
// the circuit tests, and built as the test library that the Python test of Ctrl-C loads before the module.

extern "C" {
/// Holds the runs that start from now on, creating the file once every worker of a run holds; a null path
/// lets runs proceed again.
__attribute__((visibility("default"))) void ulvarixHoldCircuitRuns(const char* file);
/// What the runner asks at the start of every run: the file of the hold, or null.
__attribute__((visibility("default"))) const char* ulvarixHeldCircuitRunFile();
}

#endif
