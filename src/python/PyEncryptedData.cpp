// Bindings of EncryptedBatch (items of one batch) and EncryptedData (a list of batches).
#include <pybind11/pybind11.h>

#include <memory>

#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "python/PyBindings.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

// Ownership differs by direction. add_item makes a new tensor from its argument, so changing that
// argument afterwards leaves the batch alone; get_item hands out the stored pointer, with
// constness cast away so that Python can use the mutable class. After x = b.get_item(0), an
// in-place change to x changes b.
void bindEncryptedBatch(py::module_& m)
{
  // The shared_ptr holder is what lets get_item and the batch own one tensor together, so an item
  // stays valid after its batch is released. KeepsContextAlive covers the context for that case.
  // The index is a size_t, so a negative Python index is refused during argument conversion with
  // TypeError and does not count from the end.
  py::class_<EncryptedBatch, Saveable, std::shared_ptr<EncryptedBatch>>(m, "EncryptedBatch", R"(
A class to hold an encrypted batch of elements. A batch may have several items (for example one item
for "samples" and one for "labels"); all items must have the same number of elements along the batch
dimension.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
A constructor from the HeContext that builds an empty object.

:param he: the HE context.
:type he: HeContext
)")
      .def("get_num_items", &EncryptedBatch::getNumItems, "\nThe number of different items in the batch.")
      // The item itself, shared with the batch.
      .def(
          "get_item",
          [](const EncryptedBatch& b, size_t i) { return std::const_pointer_cast<CTileTensor>(b.getItem(i)); },
          py::arg("i"), KeepsContextAlive(), R"(
Returns a specific item of the batch: the item itself, shared with this batch and with every batch or data that
holds it (copies of the batch and ``EncryptedData.get_batch`` share their items). A change made in place through it
is seen by all of them: to change an item alone, change a copy (``CTileTensor(item)``) and add that.

:param i: the index of the item.
:type i: int
:rtype: CTileTensor
)")
      .def(
          "add_item",
          [](EncryptedBatch& b, const CTileTensor& item) { b.addItem(std::make_shared<CTileTensor>(item)); },
          py::arg("item"), R"(
Adds a copy of an item to the batch.

:param item: the item to add.
:type item: CTileTensor
:raises ValueError: when the item belongs to another context (another key set); the batch is left as it was.
)");
}

// EncryptedBatch must be registered by the time get_batch or add_batch is called, because pybind11
// looks up the Python type when it converts the batch.
void bindEncryptedData(py::module_& m)
{
  // The methods are bound directly, so the documented Python errors depend on the C++ exception
  // types: pybind11 turns std::out_of_range into IndexError, std::invalid_argument into ValueError
  // and std::runtime_error into RuntimeError. Changing a thrown type changes what Python callers
  // must catch. A batch from get_batch can outlive this object, hence KeepsContextAlive on it.
  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(m, "EncryptedData", R"(
A class to hold encrypted data; each data object may have several batches.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
A constructor from the HeContext that builds an empty object.

:param he: the HE context.
:type he: HeContext
)")
      .def("get_num_batches", &EncryptedData::getNumBatches, "\nThe number of batches.")
      .def("get_batch", &EncryptedData::getBatch, py::arg("i"), KeepsContextAlive(), R"(
Returns a specific batch.

:param i: the index of the batch.
:type i: int
:rtype: EncryptedBatch
:raises IndexError: for an index past the last batch.
:raises ValueError: where an output storage is attached: the batches went there, and only an EncryptedData
    attached to it for input reads them back.
)")
      .def("add_batch", &EncryptedData::addBatch, py::arg("batch"), R"(
Adds a batch.

:param batch: the batch to add.
:type batch: EncryptedBatch
:raises ValueError: when the batch belongs to another context (another key set); nothing is added.
:raises RuntimeError: when this object reads its batches from a storage, which takes no more.
)")
      .def("add_encrypted_data", &EncryptedData::addEncryptedData, py::arg("other"), R"(
Adds the batches of the other EncryptedData to this object, read through its storage when it has an
input storage attached. Into an object that keeps its batches in memory, a batch that cannot be read
adds none of them.

:param other: the other object.
:type other: EncryptedData
:raises ValueError: when the other object writes its batches to a storage, from which it cannot read them, or
    belongs to another context (another key set); nothing is added.
:raises RuntimeError: when this object reads its batches from a storage, which takes no more.
)");
}

} // namespace ulvarix
