#ifndef SRC_PYTHON_PYOPAQUEVECTORS_H_
#define SRC_PYTHON_PYOPAQUEVECTORS_H_

// The vectors that cross the boundary as list-like classes of their own (CTileVector,
// ProtocolMessageVector, CTileTensorVector, FieldVector), never converted from or to Python lists. Every binding source that takes or
// returns one of them includes this header, so that all agree.

#include <pybind11/pybind11.h>

#include <vector>

#include "hebase/CTile.h"
#include "db/Field.h"
#include "hebase/impl/ProtocolMessage.h"
#include "math/CTileTensor.h"

PYBIND11_MAKE_OPAQUE(std::vector<ulvarix::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<ulvarix::ProtocolMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<ulvarix::CTileTensor>)
PYBIND11_MAKE_OPAQUE(std::vector<ulvarix::Field>)

#endif /* SRC_PYTHON_PYOPAQUEVECTORS_H_ */
