#include "support/CircuitRunHold.h"

#include <string>

namespace {

// Set and read on the thread that starts the runs.
std::string heldRunFile;

} // namespace

void ulvarixHoldCircuitRuns(const char* file) { heldRunFile = file != nullptr ? file : ""; }

const char* ulvarixHeldCircuitRunFile() { return heldRunFile.empty() ? nullptr : heldRunFile.c_str(); }
