/*
 * Links Python objects to the Python object of the HeContext they refer to, through pybind11's
 * keep-alive lists. A context is looked up among the live instances and made a patient of the
 * object that needs it, so Python cannot free it first. A single object gets a link to its own
 * context, while a list-like vector gets one for each distinct context of its elements, renewed by
 * Python wrappers set over the vector class's own members.
 */
#include "python/PyLifetime.h"

#include <pybind11/eval.h>

#include <algorithm>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/ProtocolMessage.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TileTensor.h"
#include "python/PyRegistry.h"

namespace py = pybind11;

namespace ulvarix {

py::object findContextObject(const HeContext& he) { return registeredInstance(he).first; }

void keepContextAlive(py::handle made)
{
  if (!made || made.is_none())
    return;
  const HeContext* he = nullptr;
  if (py::isinstance<CTile>(made))
    he = &made.cast<const CTile&>().getHeContext();
  else if (py::isinstance<PTile>(made))
    he = &made.cast<const PTile&>().getHeContext();
  else if (py::isinstance<Encoder>(made))
    he = &made.cast<const Encoder&>().getHeContext();
  else if (py::isinstance<TileTensor>(made))
    he = &made.cast<const TileTensor&>().getHeContext();
  else if (py::isinstance<EncryptedBatch>(made))
    he = &made.cast<const EncryptedBatch&>().getHeContext();
  else if (py::isinstance<EncryptedData>(made))
    he = &made.cast<const EncryptedData&>().getHeContext();
  else if (py::isinstance<ProtocolMessage>(made))
    he = &made.cast<const ProtocolMessage&>().getHeContext();
  else if (py::isinstance<Field>(made))
    he = &made.cast<const Field&>().getHeContext();
  else if (py::isinstance<HeModel>(made))
    he = &made.cast<const HeModel&>().getHeContext();
  else if (py::isinstance<ModelIoEncoder>(made))
    he = &made.cast<const ModelIoEncoder&>().getHeContext();
  if (he == nullptr)
    return;
  py::object context = findContextObject(*he);
  if (context)
    py::detail::keep_alive_impl(made, context);
}

void keepContextsAlive(py::handle holder, const std::vector<const HeContext*>& contexts)
{
  auto& patients = py::detail::get_internals().patients;
  for (const HeContext* he : contexts) {
    py::object context = findContextObject(*he);
    if (!context)
      continue;
    // keep_alive_impl adds an entry and a reference on every call, so without this test a thousand
    // appends on one context would leave a thousand entries. The lookup is repeated in each round
    // because adding a patient can rehash the map and invalidate an older iterator.
    auto it = patients.find(holder.ptr());
    if (it != patients.end() && std::find(it->second.begin(), it->second.end(), context.ptr()) != it->second.end())
      continue;
    py::detail::keep_alive_impl(holder, context);
  }
}

void keepVectorElementContextsAlive(py::handle cls,
                                    std::function<std::vector<const HeContext*>(py::handle)> contextsOf)
{
  // This dictionary becomes the globals of the wrappers defined below, so the hooks, and the copy
  // of contextsOf inside them, live on after this function returns.
  py::dict scope;
  scope["cls"] = cls;
  scope["hook"] = py::cpp_function([contextsOf](py::handle self) { keepContextsAlive(self, contextsOf(self)); });
  scope["keep_alive"] = py::cpp_function([](py::handle made) { keepContextAlive(made); });
  // Each hook runs after the original member has returned, so it sees the elements just stored,
  // and a call that raises adds no link. Links are only added: removing an element does not
  // release its context from the vector.
  py::exec(R"(
import functools

def _wrap(name, after):
    orig = getattr(cls, name)

    @functools.wraps(orig)
    def wrapper(self, *args, **kwargs):
        res = orig(self, *args, **kwargs)
        after(self, res)
        return res

    setattr(cls, name, wrapper)

for _name in ("__init__", "append", "extend", "insert", "__setitem__"):
    _wrap(_name, lambda self, res: hook(self))
_wrap("pop", lambda self, res: keep_alive(res))
_wrap("__getitem__", lambda self, res: hook(res) if isinstance(res, cls) else None)
)",
           scope);
}

} // namespace ulvarix
