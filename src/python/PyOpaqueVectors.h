#ifndef SRC_PYTHON_PYOPAQUEVECTORS_H_
#define SRC_PYTHON_PYOPAQUEVECTORS_H_

// The vectors that cross the boundary as list-like classes of their own (CTileVector,
// ProtocolMessageVector), never converted from or to Python lists. Every binding source that takes or
// returns one of them includes this header, so that all agree.

#include <pybind11/pybind11.h>

#include <vector>

#include "hebase/CTile.h"
#include "hebase/impl/ProtocolMessage.h"

PYBIND11_MAKE_OPAQUE(std::vector<ulvarix::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<ulvarix::ProtocolMessage>)

#endif /* SRC_PYTHON_PYOPAQUEVECTORS_H_ */
