#define CRIVANE_RS_NUMPY_TABLE_OWNER
#include "py/numpy.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "py/errors.hpp"

namespace crivane_rs::py {
namespace {

// The buffer hook that every class defining __buffer__ in Python shares
// (Python 3.12 on; null before).
void* python_buffer_hook = nullptr;
// mmap.mmap: an exporter that owns what it hands out.
PyTypeObject* mmap_type = nullptr;

// NumPy 2 moved it under numpy._core.
constexpr const char* kCoreModules[] = {"numpy._core._multiarray_umath",
                                        "numpy.core._multiarray_umath"};
#if NPY_BYTE_ORDER == NPY_BIG_ENDIAN
constexpr int kEndianness = NPY_CPU_BIG;
#else
constexpr int kEndianness = NPY_CPU_LITTLE;
#endif

// NumPy's core module in sys.modules, borrowed, else null. Walked rather
// than looked up: a lookup compares keys of equal hash through their
// __eq__, and a key of another type put there by the caller would run its
// code.
PyObject* loaded_core_module(PyObject* modules) {
  PyObject* found[std::size(kCoreModules)] = {};
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(modules, &at, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) continue;
    for (std::size_t i = 0; i < std::size(kCoreModules); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, kCoreModules[i]) == 0) found[i] = value;
    }
  }
  for (PyObject* core : found) {
    if (core != nullptr) return core;
  }
  return nullptr;
}

// NumPy's table from its core module when that is loaded: found in
// sys.modules and read from the module's dict, so that no Python code runs
// (importing goes through builtins.__import__, which Python code may
// replace). False without an exception when the module is not loaded.
bool table_of_loaded_module() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (modules == nullptr || !PyDict_CheckExact(modules)) return false;
  PyObject* core = loaded_core_module(modules);  // borrowed
  if (core == nullptr || !PyModule_CheckExact(core)) return false;
  PyObject* dict = PyModule_GetDict(core);  // borrowed
  PyObject* capsule = dict == nullptr ? nullptr : PyDict_GetItemString(dict, "_ARRAY_API");
  if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) return false;
  void* table = PyCapsule_GetPointer(capsule, nullptr);
  if (table == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyArray_API = static_cast<void**>(table);
  // The checks NumPy's own import makes of the table.
  if (PyArray_GetNDArrayCVersion() != NPY_VERSION ||
      PyArray_GetNDArrayCFeatureVersion() < NPY_FEATURE_VERSION ||
      PyArray_GetEndianness() != kEndianness) {
    PyArray_API = nullptr;
    return false;
  }
  return true;
}

}  // namespace

bool prepare_input_checks() {
  Ref dict = Ref::steal(Py_BuildValue("{s:O}", "__buffer__", Py_None));
  if (!dict) return false;
  Ref probe = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O",
                                               "python_exporter", dict.get()));
  if (!probe) return false;
  python_buffer_hook =
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(probe.get()), Py_bf_getbuffer);
  Ref mmap = Ref::steal(PyImport_ImportModule("mmap"));
  if (!mmap) return false;
  Ref type = Ref::steal(PyObject_GetAttrString(mmap.get(), "mmap"));
  if (!type) return false;
  if (!PyType_Check(type.get())) {
    PyErr_SetString(PyExc_ImportError, "mmap.mmap is not a type");
    return false;
  }
  // Kept for the life of the process, as the module is.
  mmap_type = reinterpret_cast<PyTypeObject*>(type.release());
  return true;
}

// Set only after a complete import: _import_array can fail after storing
// the table (a version mismatch), and a later call must fail again.
bool numpy_ready = false;

bool ensure_numpy() {
  if (numpy_ready) return true;
  // An array can only exist once NumPy is loaded: a call holding one finds
  // the table without running Python code that could free its memory.
  if (!table_of_loaded_module() && _import_array() < 0) return false;
  numpy_ready = true;
  return true;
}

bool numpy_loaded() {
  if (!numpy_ready && table_of_loaded_module()) numpy_ready = true;
  return numpy_ready;
}

namespace numpy {
namespace {

constexpr const char* kBufferCapsule = "crivane_rs.array_buffer";

Ref creation_failed() {
  raise_panic_after_pending("Failed to create NumPy array");
  return Ref();
}

void free_buffer(PyObject* capsule) {
  delete static_cast<detail::Buffer*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

// NumPy's dimensions; false when one does not fit npy_intp (NumPy itself
// then refuses the array, as it would for any oversized request).
bool to_dims(Shape shape, npy_intp* dims) {
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max())) return false;
    dims[i] = static_cast<npy_intp>(shape[i]);
  }
  return true;
}

// Addresses [lo, hi).
struct Extent {
  std::uintptr_t lo = 0;
  std::uintptr_t hi = 0;

  bool empty() const { return lo == hi; }
  bool holds(const Extent& inner) const { return lo <= inner.lo && inner.hi <= hi; }
};

// The bytes that the elements of a strided layout cover; empty when it has
// no element.
template <class Int>
Extent cover(const void* data, int ndim, const Int* shape, const Int* strides,
             std::size_t itemsize) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  Extent out{start, start + itemsize};
  for (int i = 0; i < ndim; ++i) {
    if (shape[i] == 0) return {start, start};
    const Int reach = (shape[i] - 1) * strides[i];
    if (reach < 0) {
      out.lo -= static_cast<std::uintptr_t>(-reach);
    } else {
      out.hi += static_cast<std::uintptr_t>(reach);
    }
  }
  return out;
}

// Whether the memory `exporter` hands out now holds `need`. An exporter that
// refuses (a released memoryview, a closed mmap) has no memory left to read.
bool buffer_holds(PyObject* exporter, const Extent& need) {
  Py_buffer view;
  if (PyObject_GetBuffer(exporter, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(view.buf);
  const Extent have = view.strides == nullptr
                          ? Extent{start, start + static_cast<std::uintptr_t>(view.len)}
                          : cover(view.buf, view.ndim, view.shape, view.strides,
                                  static_cast<std::size_t>(view.itemsize));
  const bool held = view.suboffsets == nullptr && have.holds(need);
  PyBuffer_Release(&view);
  return held;
}

// Whether obj's buffer is memory obj itself owns, so that what it hands out
// now tells whether the memory is still there. Others may hand out an
// address they borrowed (a ctypes object made from_buffer or from_address,
// a PickleBuffer) after its owner freed it, or run Python code when asked.
bool owning_exporter(PyObject* obj) {
  if (python_buffer_hook != nullptr &&
      PyType_GetSlot(Py_TYPE(obj), Py_bf_getbuffer) == python_buffer_hook) {
    return false;
  }
  return PyBytes_Check(obj) || PyByteArray_Check(obj) ||
         (mmap_type != nullptr && PyObject_TypeCheck(obj, mmap_type));
}

}  // namespace

DataState data_state(PyArrayObject* array) {
  const Extent need =
      cover(PyArray_DATA(array), PyArray_NDIM(array), PyArray_DIMS(array), PyArray_STRIDES(array),
            static_cast<std::size_t>(PyArray_ITEMSIZE(array)));
  if (need.empty()) return DataState::InPlace;
  auto holds = [&need](bool held) { return held ? DataState::InPlace : DataState::Gone; };
  PyObject* holder = reinterpret_cast<PyObject*>(array);
  for (;;) {
    if (PyArray_Check(holder)) {
      auto* a = reinterpret_cast<PyArrayObject*>(holder);
      // An owner's allocation, whatever shape or strides it has been given since.
      if (PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) {
        const auto start = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
        return holds(
            Extent{start, start + static_cast<std::uintptr_t>(PyArray_NBYTES(a))}.holds(need));
      }
      holder = PyArray_BASE(a);
    } else if (PyMemoryView_Check(holder)) {
      // Its copy of the exporter's buffer, then the exporter as it is now.
      if (!buffer_holds(holder, need)) return DataState::Gone;
      holder = PyMemoryView_GET_BASE(holder);
    } else if (PyCapsule_IsValid(holder, kBufferCapsule)) {
      // Memory this module handed out (adopt): freed only with the capsule,
      // which the array keeps alive.
      return DataState::InPlace;
    } else if (!PyObject_CheckBuffer(holder)) {
      // An __array_interface__ holder. Whatever it names (as_strided's keeps
      // its source under `base`), Python code can rebind or delete, and the
      // memory it vouched for may go with it.
      return DataState::Unverifiable;
    } else {
      if (!owning_exporter(holder)) return DataState::Unverifiable;
      return holds(buffer_holds(holder, need));
    }
    // Memory whose owner, if any, is not in sight.
    if (holder == nullptr) return DataState::Unverifiable;
  }
}

// No hook of a subclass runs, and no Python code at all: an object dtype's
// copy only takes new references.
Ref owned_copy(PyArrayObject* array) {
  PyArray_Descr* descr = PyArray_DESCR(array);
  const int ndim = PyArray_NDIM(array);
  Ref copy;
  if (PyArray_IS_C_CONTIGUOUS(array)) {
    Py_INCREF(descr);  // each NewFromDescr takes one
    copy = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, PyArray_DIMS(array), nullptr,
                                           nullptr, 0, nullptr));
  } else {
    // Every other element of a last dimension twice as long: not
    // C-contiguous either, as the array has two elements or more.
    npy_intp dims[NPY_MAXDIMS];
    npy_intp strides[NPY_MAXDIMS];
    std::memcpy(dims, PyArray_DIMS(array), sizeof(npy_intp) * static_cast<std::size_t>(ndim));
    if (__builtin_mul_overflow(dims[ndim - 1], 2, &dims[ndim - 1])) {
      PyErr_NoMemory();
      return Ref();
    }
    Py_INCREF(descr);
    Ref padded = Ref::steal(
        PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, nullptr, nullptr, 0, nullptr));
    if (!padded) return padded;
    auto* p = reinterpret_cast<PyArrayObject*>(padded.get());
    std::memcpy(strides, PyArray_STRIDES(p), sizeof(npy_intp) * static_cast<std::size_t>(ndim));
    strides[ndim - 1] *= 2;
    Py_INCREF(descr);
    copy = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, PyArray_DIMS(array), strides,
                                           PyArray_DATA(p), NPY_ARRAY_WRITEABLE, nullptr));
    if (!copy) return copy;
    // Takes the reference even when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(copy.get()), padded.release()) < 0) {
      return Ref();
    }
  }
  if (!copy || PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(copy.get()), array) < 0) {
    return Ref();
  }
  return copy;
}

Ref snapshot(PyArrayObject* array) {
  // A view of the exact ndarray type: no __array_finalize__ runs.
  return Ref::steal(PyArray_View(array, nullptr, &PyArray_Type));
}

bool AcceptedArrays::accept(PyObject*& obj) {
  PyObject* seen = read_as(obj);
  if (seen != obj || !PyArray_Check(obj)) {
    obj = seen;
    return true;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  Ref taken;
  if (data_state(array) == DataState::Unverifiable) {
    taken = owned_copy(array);
  } else if (checks_ == Checks::WhenTaken) {
    taken = snapshot(array);
  } else {
    return true;
  }
  if (!taken) return false;
  obj = taken.get();
  taken_.emplace_back(Ref::new_ref(reinterpret_cast<PyObject*>(array)), std::move(taken));
  return true;
}

PyObject* AcceptedArrays::read_as(PyObject* obj) const {
  for (const auto& [array, taken] : taken_) {
    if (array.get() == obj) return taken.get();
  }
  return obj;
}

bool check_in_place(PyArrayObject* array) {
  if (data_state(array) != DataState::Gone) return true;
  return raise_value_error(
      "input array changed while it was being read: its memory was freed or moved; keep input "
      "arrays and the buffers they view unchanged until the call returns");
}

bool ScalarConversions::take(PyObject* value, PyObject* data) {
  value_ = value;
  copy_ = Ref();
  if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return true;
  // Every array exports a buffer: nothing else needs NumPy looked up while
  // it is not loaded.
  if (!numpy_ready && !PyObject_CheckBuffer(value)) return true;
  if (!numpy_loaded() || !PyArray_Check(value) || !PyArray_Check(data)) return true;
  // Copied whatever the class defines now: a hook may hand the value back
  // to NumPy's own conversions before they run.
  auto* array = reinterpret_cast<PyArrayObject*>(data);
  if (PyArray_SIZE(array) == 1) {
    if (!check_in_place(array)) return false;
    copy_ = owned_copy(array);
  } else {
    // Refused unread, unless caller code gives the array one element (a
    // wider dtype) before the conversion runs.
    copy_ = snapshot(array);
  }
  return static_cast<bool>(copy_);
}

bool ScalarConversions::numpy_converts(int slot) const {
  // An array's class stays an array class: its layout cannot change.
  return copy_ && PyType_GetSlot(Py_TYPE(value_), slot) == PyType_GetSlot(&PyArray_Type, slot);
}

Ref empty(int typenum, Shape shape) {
  if (!ensure_numpy()) return Ref();
  npy_intp dims[NPY_MAXDIMS];
  if (shape.size() > NPY_MAXDIMS || !to_dims(shape, dims)) {
    PyErr_NoMemory();
    return creation_failed();
  }
  Ref array = Ref::steal(PyArray_SimpleNew(static_cast<int>(shape.size()), dims, typenum));
  return array ? std::move(array) : creation_failed();
}

Ref copy(int typenum, const void* values, Shape shape) {
  Ref array = empty(typenum, shape);
  if (!array) return array;
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  const std::size_t n = static_cast<std::size_t>(PyArray_NBYTES(a));
  if (n != 0) std::memcpy(PyArray_DATA(a), values, n);
  return array;
}

namespace detail {

Ref adopt(int typenum, void* data, Shape shape, std::unique_ptr<Buffer> owner) {
  if (!ensure_numpy()) return Ref();
  npy_intp dims[NPY_MAXDIMS];
  if (shape.size() > NPY_MAXDIMS || !to_dims(shape, dims)) {
    PyErr_NoMemory();
    return creation_failed();
  }
  // An empty buffer may have no address to hand over; NumPy makes its own.
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  if (count == 0) return empty(typenum, shape);
  Ref capsule = Ref::steal(PyCapsule_New(owner.get(), kBufferCapsule, &free_buffer));
  if (!capsule) return creation_failed();
  owner.release();  // the capsule frees it from now on
  Ref array =
      Ref::steal(PyArray_SimpleNewFromData(static_cast<int>(shape.size()), dims, typenum, data));
  if (!array) return creation_failed();
  // Takes the capsule's reference even when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    return creation_failed();
  }
  return array;
}

}  // namespace detail

Ref reshape(Ref array, Shape shape) {
  npy_intp dims[NPY_MAXDIMS];
  if (shape.size() > NPY_MAXDIMS || !to_dims(shape, dims)) {
    raise_value_error("cannot reshape array: dimension out of range");
    return Ref();
  }
  PyArray_Dims newshape = {dims, static_cast<int>(shape.size())};
  Ref out = Ref::steal(
      PyArray_Newshape(reinterpret_cast<PyArrayObject*>(array.get()), &newshape, NPY_CORDER));
  if (!out) raise_value_error(take_error_text());
  return out;
}

}  // namespace numpy
}  // namespace crivane_rs::py
