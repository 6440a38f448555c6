#include "python/PyViews.h"

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "math/TTDim.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"
#include "python/PyRegistry.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

void collectDims(TTShape& shape, std::vector<ViewGuard::View>& views)
{
  for (int i = 0; i < shape.getNumDims(); ++i) {
    TTDim& d = shape.getDim(i);
    auto [obj, tinfo] = registeredInstance<TTDim>(d);
    if (obj)
      views.push_back({obj, i, &d, std::make_shared<TTDim>(d), true, tinfo});
  }
}

// Points the Python object at a new address, keeping the registry of instances by address right.
void repoint(py::handle obj, const py::detail::type_info* tinfo, void* address)
{
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  py::detail::value_and_holder vh = inst->get_value_and_holder(tinfo);
  py::detail::deregister_instance(inst, vh.value_ptr(), tinfo);
  vh.value_ptr() = address;
  py::detail::register_instance(inst, address, tinfo);
}

// Makes the Python object own element, through the shared-pointer holder of its class.
template <typename T>
void adopt(py::handle obj, const py::detail::type_info* tinfo, std::shared_ptr<T> element)
{
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  py::detail::value_and_holder vh = inst->get_value_and_holder(tinfo);
  py::detail::deregister_instance(inst, vh.value_ptr(), tinfo);
  if (vh.holder_constructed()) {
    vh.holder<std::shared_ptr<T>>().~shared_ptr<T>();
    vh.set_holder_constructed(false);
  }
  vh.value_ptr() = element.get();
  new (std::addressof(vh.holder<std::shared_ptr<T>>())) std::shared_ptr<T>(std::move(element));
  vh.set_holder_constructed();
  inst->owned = true;
  py::detail::register_instance(inst, vh.value_ptr(), tinfo);
}

// The old address is never read: the element there may be gone.
template <typename T>
void restore(const ViewGuard::View& v, T* now)
{
  if (now != nullptr) {
    if (now != v.address)
      repoint(v.object, v.tinfo, now);
  } else {
    adopt<T>(v.object, v.tinfo, std::static_pointer_cast<T>(v.copy));
  }
}

} // namespace

ViewGuard::ViewGuard(TTShape& s) { watch(s); }

ViewGuard::ViewGuard(TileTensor& t) { watch(t); }

ViewGuard::ViewGuard(SaveableBasic& obj)
{
  if (auto* t = dynamic_cast<TileTensor*>(&obj))
    watch(*t);
  else if (auto* s = dynamic_cast<TTShape*>(&obj))
    watch(*s);
}

void ViewGuard::watch(TTShape& s)
{
  shape = &s;
  collectDims(s, views);
}

void ViewGuard::watch(TileTensor& t)
{
  tensor = &t;
  shape = &const_cast<TTShape&>(t.getShape());
  collectDims(*shape, views);
  for (int i = 0; i < t.getNumHeldTiles(); ++i) {
    // Read through the const accessor: the mutable one marks the tiles as lent out.
    Tile& tile = const_cast<Tile&>(static_cast<const TileTensor&>(t).getTileByFlatIndex(i));
    auto [obj, tinfo] = registeredInstance<Tile>(tile);
    if (!obj || !(py::isinstance<CTile>(obj) || py::isinstance<PTile>(obj)))
      continue;
    std::shared_ptr<void> copy;
    if (auto* c = dynamic_cast<CTile*>(&tile))
      copy = std::make_shared<CTile>(*c);
    else if (auto* p = dynamic_cast<PTile*>(&tile))
      copy = std::make_shared<PTile>(*p);
    views.push_back({obj, i, &tile, copy, false, tinfo});
  }
}

ViewGuard::~ViewGuard()
{
  try {
    for (const View& v : views) {
      if (v.isDim) {
        TTDim* now = v.index < shape->getNumDims() ? &shape->getDim(v.index) : nullptr;
        restore<TTDim>(v, now);
      } else {
        Tile* now = v.index < tensor->getNumHeldTiles()
                        ? &const_cast<Tile&>(static_cast<const TileTensor*>(tensor)->getTileByFlatIndex(v.index))
                        : nullptr;
        if (py::isinstance<CTile>(v.object))
          restore<CTile>(v, static_cast<CTile*>(now));
        else
          restore<PTile>(v, static_cast<PTile*>(now));
      }
    }
  } catch (...) {
    // Nothing sensible is left to do from a destructor; the views stay as the operation left them.
  }
}

} // namespace ulvarix
