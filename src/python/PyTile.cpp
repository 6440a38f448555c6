// Bindings of the tile base class and of plaintext tiles.
#include <pybind11/pybind11.h>

#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/Tile.h"
#include "python/PyBindings.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

// Exposes the tile classes to Python: first the base, with scale, chain index and slot count, then
// the plaintext tile, which adds construction, copying and moves between devices. Most calls go
// through pybind11 straight to the library method, and an exception thrown there becomes a Python
// error. bindTile has to run before bindPTile, since pybind11 refuses a class whose base is not
// registered yet.
void bindTile(py::module_& m)
{
  // No constructor is bound, so Tile() raises TypeError in Python; objects come from derived
  // classes such as PTile. Saveable must be registered already, and the shared_ptr holder is
  // repeated by PTile because pybind11 wants base and derived classes to agree on the kind of
  // holder.
  py::class_<Tile, Saveable, std::shared_ptr<Tile>>(m, "Tile", R"(
A tile: a vector of numbers, either encrypted (CTile) or encoded (PTile).
)")
      .def("set_scale", &Tile::setScale, py::arg("scale"), R"(
Sets the scale attached to the plaintext or ciphertext as metadata; this may change how its content
is interpreted.

:param scale: the new scale, a positive finite number.
:type scale: float
:raises ValueError: when the scale is not a positive finite number; the tile is left as it was.
:raises RuntimeError: if not supported.
)")
      .def("get_scale", &Tile::getScale, R"(
The scale attached to the plaintext or ciphertext as metadata.

:rtype: float
)")
      .def("reduce_chain_index", &Tile::reduceChainIndex, R"(
Lowers the chain index by 1; ignored if not supported.

:raises RuntimeError: if the chain index is already at its lowest value.
)")
      .def("set_chain_index", &Tile::setChainIndex, py::arg("chain_index"), R"(
Sets the chain index to the given value, which may not exceed the current chain index; ignored if not
supported.

:param chain_index: the new chain index.
:type chain_index: int
:raises RuntimeError: for a value higher than the current chain index.
:raises ValueError: on SEAL_CKKS with the secret key, for a ciphertext holding a value whose coefficients the
    target chain index's modulus cannot hold (it would wrap), where that modulus holds less than 2^20 times the
    declared range (chain index 0, and the levels just above it at narrow scales); the tile is left as it was.
    Values past the declared range are the caller's to avoid: at higher chain indexes they are not read.
)")
      .def("get_chain_index", &Tile::getChainIndex, R"(
The chain index, a non-negative integer; a negative value if not supported.

:rtype: int
)")
      .def("slot_count", &Tile::slotCount, R"(
The number of slots of the plaintext or ciphertext.

:rtype: int
)");
}

// Scale and chain index members are inherited from the Tile binding and not repeated. Both copy
// hooks run the C++ copy constructor; __deepcopy__ accepts Python's memo dictionary only because
// the protocol passes it, and never reads it.
void bindPTile(py::module_& m)
{
  // keep_alive<1, 2> ties argument 2, the context, to object 1, the new tile, so Python cannot
  // free the context first. Copies receive a tile instead of a context, hence the different policy
  // on them.
  py::class_<PTile, Tile, std::shared_ptr<PTile>>(m, "PTile", R"(
An encoded (unencrypted) plaintext. It is called a tile because several of them together usually hold
a larger object such as a matrix.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
An empty plaintext of the context.

:param he: the context.
:type he: HeContext
)")
      .def(py::init<const PTile&>(), py::arg("src"), KeepsContextAlive(), R"(
Copy constructor: a new plaintext tile equal to src.

:param src: the tile to copy.
:type src: PTile
)")
      .def("to_device", &PTile::toDevice, py::arg("type"), py::arg("device_id") = 0, R"(
Moves this plaintext to another device.

:param type: the device type.
:type type: DeviceType
:param device_id: the device index, from 0 to n-1 where n is the number of devices of that type.
:type device_id: int
)")
      .def("get_current_device", &PTile::getCurrentDevice, R"(
The device type and device index of this plaintext.

:rtype: tuple[DeviceType, int]
)")
      .def("is_all_zeroes", &PTile::isAllZeroes, R"(
True if this plaintext encodes all zeroes, false otherwise.

:rtype: bool
)")
      .def("__copy__", [](const PTile& self) { return PTile(self); }, KeepsContextAlive())
      .def(
          "__deepcopy__", [](const PTile& self, const py::dict&) { return PTile(self); }, KeepsContextAlive());
}

} // namespace ulvarix
