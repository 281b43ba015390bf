// Built with -ffp-contract=off: distance_to must round every product and sum
// to float32 on its own, with no fused multiply-add.
#include "atom.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/float_text.hpp"
#include "py/numpy.hpp"

namespace crivane_rs::molecule {
namespace {

using crivane::atom::Atom;

constexpr py::Signature kNew{"PyAtom.__new__",
                             {py::arg("x"), py::arg("y"), py::arg("z"), py::arg("atomic_number")}};
constexpr py::Signature kDistanceTo{"PyAtom.distance_to", {py::arg("other")}};

// Each of the four values is taken before any is converted, then each is converted into the Atom's
// fields. On any failure the function returns nullptr with the Python error already set. `Atom{}`
// starts zeroed, but no partly filled atom is ever returned.
PyObject* atom_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<4> a;
  if (!kNew.bind(args, kwargs, a)) return nullptr;
  // One argument's conversion hook may free the memory of another that is
  // an array: each is taken before any is converted.
  py::numpy::ScalarConversions taken[4];
  // Taking has to finish for all four before the first for_float() or for_int() call. Otherwise
  // the first conversion's hook could run before a later argument is held.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!taken[i].take(a[i])) return nullptr;
  }
  Atom atom{};
  if (!py::extract_arg(taken[0].for_float(), "x", atom.position[0]) ||
      !py::extract_arg(taken[1].for_float(), "y", atom.position[1]) ||
      !py::extract_arg(taken[2].for_float(), "z", atom.position[2]) ||
      !py::extract_arg(taken[3].for_int(), "atomic_number", atom.atomic_number)) {
    return nullptr;
  }
  // The object is built in `type`. Because the spec lacks Py_TPFLAGS_BASETYPE, Python code cannot
  // subclass PyAtom, so this is the PyAtom type itself.
  return py::Class<Atom>::create_in(type, atom);
}

PyObject* atom_repr(PyAtomObject* self) {
  const Atom& atom = self->value();
  std::string text =
      fmt::format("Atom(x={}, y={}, z={}, atomic_number={})", py::format_f32(atom.position[0]),
                  py::format_f32(atom.position[1]), py::format_f32(atom.position[2]),
                  static_cast<unsigned>(atom.atomic_number));
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* atom_position(PyAtomObject* self) {
  const auto& p = self->value().position;
  // The float32 coordinates are widened to the doubles that Python floats hold. "(ddd)" builds a
  // 3-tuple.
  return Py_BuildValue("(ddd)", static_cast<double>(p[0]), static_cast<double>(p[1]),
                       static_cast<double>(p[2]));
}

PyObject* atom_atomic_number(PyAtomObject* self) {
  return PyLong_FromLong(self->value().atomic_number);
}

PyObject* atom_distance_to(PyAtomObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  py::Args<1> a;
  if (!kDistanceTo.bind(args, nargs, kwnames, a)) return nullptr;
  // Any non-PyAtom argument makes extract_arg fail with an error naming "other". Passing the atom
  // itself gives 0.0.
  PyAtomObject* other = py_atom_class().extract_arg(a[0], "other");
  if (other == nullptr) return nullptr;
  const auto& p = self->value().position;
  const auto& q = other->value().position;
  float dx = p[0] - q[0];
  float dy = p[1] - q[1];
  float dz = p[2] - q[2];
  // Differences and squares stay in float. For example, (0,0,0) to (3,4,0) gives 9 + 16 + 0 = 25,
  // and the sqrt gives 5.0.
  float sum = (dx * dx + dy * dy) + dz * dz;
  // std::sqrt of a float returns float, so the result is rounded to float32 before being widened
  // to a Python float.
  return PyFloat_FromDouble(static_cast<double>(std::sqrt(sum)));
}

constexpr py::NoParams kPosition{"PyAtom.position"};

// position is exposed as a method, while atomic_number below is a read-only property. The text
// before "--" supplies the signature that inspect reports.
PyMethodDef methods[] = {
    py::method<&atom_position, kPosition>(
        "position", "position($self)\n--\n\nGet the position as a tuple (x, y, z)"),
    py::method<&atom_distance_to>(
        "distance_to", "distance_to($self, other)\n--\n\nCalculate distance to another atom"),
    py::kEndMethods,
};

PyGetSetDef properties[] = {
    py::property<&atom_atomic_number>("atomic_number", "Get the atomic number"),
    py::kEndProperties,
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyAtom(x, y, z, atomic_number)\n--\n\nPython wrapper for Atom")},
    {Py_tp_new, py::slot<&atom_new>()},
    {Py_tp_dealloc, py::Class<Atom>::dealloc_slot()},
    {Py_tp_repr, py::slot<&atom_repr>()},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// The basic size is the whole PyAtomObject. The flags omit Py_TPFLAGS_BASETYPE, so Python code
// cannot subclass the type.
PyType_Spec spec = {"builtins.PyAtom", sizeof(PyAtomObject), 0, Py_TPFLAGS_DEFAULT, slots};

py::Class<Atom> atom_class{&spec};

}  // namespace

// Other files use this class object to check arguments and to create atoms.
py::Class<Atom>& py_atom_class() { return atom_class; }

// This wraps an existing C++ Atom in a new Python object.
PyObject* new_py_atom(const Atom& atom) { return atom_class.create(atom); }

}  // namespace crivane_rs::molecule
