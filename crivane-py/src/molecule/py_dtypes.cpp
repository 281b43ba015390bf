/*
 * Turns NumPy arrays and Python scalars into the model's value types. Each field parser wraps its
 * input in PyFloatArray to fix a float dtype, checks the shape against the field and the atom
 * count, confirms the buffer with check_in_place, then copies through copy_array_values into a
 * typed vector. parse_property_value tries None, integer, float and str first, then sorts arrays
 * by rank and dtype, falling back to parse_tensor_property_value, whose dimensions tensor_shape
 * validates. copy_array_values reads any stride layout by walking an odometer over the leading
 * dimensions and letting copy_row_any copy each innermost row.
 */
#include "molecule/py_dtypes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <limits>
#include <string>

namespace crivane_rs::py_dtypes {
namespace {

using crivane::types::FloatArrayData;
using crivane::types::Mat3Data;
using crivane::types::Mat3F32;
using crivane::types::Mat3F64;
using crivane::types::PropertyValue;
using crivane::types::Tensor;
using crivane::types::TensorData;
using crivane::types::Vec3Data;
using crivane::types::Vec3F32;
using crivane::types::Vec3F64;
namespace property = crivane::types::property;
using crivane::storage::dtypes::kMaxTensorRank;

// Raised whenever parse_property_value finds no branch that matches.
constexpr const char* kUnsupported =
    "Unsupported property type. Supported: None, float, int, str, and numeric ndarray with dtype "
    "float32, float64, int32, or int64";

// The innermost dimension of a strided copy, with the element size known at
// compile time so that each element is one load and one store.
template <std::size_t S>
char* copy_row(const char* src, npy_intp stride, npy_intp n, char* dst) {
  // The stride is in bytes and is signed, so a reversed view with a negative stride steps
  // backwards from src.
  for (npy_intp i = 0; i < n; ++i) {
    std::memcpy(dst, src + i * stride, S);
    dst += S;
  }
  return dst;
}

char* copy_row_any(const char* src, npy_intp stride, npy_intp n, std::size_t size, char* dst) {
  // Sizes 1, 4 and 8 cover uint8, float32 or int32, and float64 or int64 elements. Any other item
  // size takes the runtime-size loop.
  switch (size) {
    case 1:
      return copy_row<1>(src, stride, n, dst);
    case 4:
      return copy_row<4>(src, stride, n, dst);
    case 8:
      return copy_row<8>(src, stride, n, dst);
    default:
      for (npy_intp i = 0; i < n; ++i) {
        std::memcpy(dst, src + i * stride, size);
        dst += size;
      }
      return dst;
  }
}

template <class T>
std::vector<T> copy_values_as(PyArrayObject* array, std::size_t count) {
  // count is in units of T, not elements: for Vec3F32 it is rows, which is 3 * rows floats.
  // Callers keep count * sizeof(T) equal to the array's byte count.
  std::vector<T> out(count);
  // data() of an empty vector may be null, so the copy is skipped.
  if (count != 0) copy_array_values(array, out.data());
  return out;
}

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// Integer conversion of the object itself (int, bool, __index__): the value,
// or nothing when the conversion failed in an ordinary way (no integer,
// beyond 64 bits, a hook that raised). False with the exception pending when
// it must reach the caller (KeyboardInterrupt, MemoryError).
bool try_int(PyObject* obj, std::optional<std::int64_t>& out) {
  // -1 is both a real value and the error marker, so PyErr_Occurred tells them apart. 2**70 raises
  // OverflowError, which is dropped and leaves out empty.
  long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) {
    out.reset();
    return py::drop_ordinary_error();
  }
  out = static_cast<std::int64_t>(value);
  return true;
}

// Python's float conversion (__float__, else __index__), the same way.
bool try_float(PyObject* obj, std::optional<double>& out) {
  // An exact float is read directly, with no hook to call.
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  double value = PyFloat_AsDouble(obj);
  // A genuine -1.0 has no pending error and is kept.
  if (value == -1.0 && PyErr_Occurred()) {
    out.reset();
    return py::drop_ordinary_error();
  }
  out = value;
  return true;
}

template <class T>
bool make_tensor(PyArrayObject* array, PropertyValue& out) {
  // The memory check runs before dims are read and values copied.
  if (!check_in_place(array)) return false;
  const int nd = PyArray_NDIM(array);
  std::vector<std::uint64_t> dims(static_cast<std::size_t>(nd));
  for (int i = 0; i < nd; ++i) dims[i] = static_cast<std::uint64_t>(PyArray_DIM(array, i));
  const auto count = static_cast<std::size_t>(PyArray_SIZE(array));
  // The shape is validated before any value is copied. For example, dims [2, 3] with 6 values give
  // the shape [2, 3].
  auto shape = tensor_shape(dims, count);
  if (!shape) return py::raise_engine_error(shape.error());
  out.emplace<property::Tensor>(
      TensorData(Tensor<T>{std::move(shape).value(), copy_values_as<T>(array, count)}));
  return true;
}

}  // namespace

// PyArray_DescrFromType returns a new reference, which the Ref below releases on return. A failed
// lookup is cleared and reported as no match, with no exception pending.
bool dtype_is(PyArrayObject* array, int typenum) {
  PyArray_Descr* have = PyArray_DESCR(array);
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  if (want == nullptr) {
    PyErr_Clear();
    return false;
  }
  const py::Ref owner = py::Ref::steal(reinterpret_cast<PyObject*>(want));
  // Pointer identity is checked first, before NumPy's equivalence test.
  return have == want || PyArray_EquivTypes(have, want);
}

void copy_array_values(PyArrayObject* array, void* out) {
  const npy_intp count = PyArray_SIZE(array);
  // An empty array writes nothing.
  if (count == 0) return;
  const auto item = static_cast<std::size_t>(PyArray_ITEMSIZE(array));
  const char* base = PyArray_BYTES(array);
  const int nd = PyArray_NDIM(array);
  // A 0-d array holds one element, and a C-contiguous array already stores its elements in C
  // order, so one memcpy suffices for either.
  if (nd == 0 || PyArray_IS_C_CONTIGUOUS(array)) {
    std::memcpy(out, base, static_cast<std::size_t>(count) * item);
    return;
  }
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  // An odometer over every dimension but the last, which is copied as a row.
  std::vector<npy_intp> index(static_cast<std::size_t>(nd), 0);
  char* dst = static_cast<char*>(out);
  const npy_intp row = dims[nd - 1];
  const npy_intp row_stride = strides[nd - 1];
  for (;;) {
    const char* src = base;
    // src is recomputed from base for every row, so any mix of strides, negative ones included, is
    // read by logical index.
    for (int k = 0; k + 1 < nd; ++k) src += index[k] * strides[k];
    dst = copy_row_any(src, row_stride, row, item, dst);
    int k = nd - 2;
    while (k >= 0 && ++index[k] == dims[k]) index[k--] = 0;
    if (k < 0) return;
  }
}

template <int D>
std::optional<PyFloatArray<D>> PyFloatArray<D>::from_any(PyObject* obj) {
  // The rank must equal D exactly. float32 is tested before float64.
  if (!PyArray_Check(obj) || PyArray_NDIM(as_array(obj)) != D) return std::nullopt;
  if (dtype_is(as_array(obj), NPY_FLOAT32)) {
    // new_ref keeps the array alive for as long as the wrapper lives.
    return PyFloatArray(py::Ref::new_ref(obj), FloatKind::F32);
  }
  if (dtype_is(as_array(obj), NPY_FLOAT64)) {
    return PyFloatArray(py::Ref::new_ref(obj), FloatKind::F64);
  }
  return std::nullopt;
}

template <int D>
bool PyFloatArray<D>::parse_vec3_data(std::string_view field, std::optional<std::size_t> expected,
                                      Vec3Data& out) const requires(D == 2) {
  const std::size_t rows = dim(0);
  // With expected 4 and an array of (5, 3), the text is "forces must have shape (4, 3)". With no
  // expected count it reads "(n, 3)".
  if (dim(1) != 3 || (expected && rows != *expected)) {
    return py::raise_value_error(expected
                                     ? fmt::format("{} must have shape ({}, 3)", field, *expected)
                                     : fmt::format("{} must have shape (n, 3)", field));
  }
  // Checked after the shape test and right before the copy.
  if (!check_in_place(array())) return false;
  if (kind_ == FloatKind::F32) {
    // Each Vec3 takes three consecutive elements in the array's own precision.
    out = copy_values_as<Vec3F32>(array(), rows);
  } else {
    out = copy_values_as<Vec3F64>(array(), rows);
  }
  return true;
}

// Explicit instantiations, since the member definitions live only in this file.
template class PyFloatArray<1>;
template class PyFloatArray<2>;
template class PyFloatArray<3>;

// Any row count is accepted; the atom count comes from these rows.
bool parse_positions_field(PyObject* obj, Vec3Data& out) {
  if (!py::ensure_numpy()) return false;
  auto array = PyFloatArray2::from_any(obj);
  if (!array) {
    return py::raise_value_error(
        "positions must be a float32 or float64 ndarray with shape (n_atoms, 3)");
  }
  return array->parse_vec3_data("positions", std::nullopt, out);
}

bool parse_vec3_field(PyObject* obj, std::string_view field, std::size_t n, Vec3Data& out) {
  if (!py::ensure_numpy()) return false;
  auto array = PyFloatArray2::from_any(obj);
  if (!array) {
    return py::raise_value_error(
        fmt::format("{} must be a float32 or float64 ndarray with shape ({}, 3)", field, n));
  }
  return array->parse_vec3_data(field, n, out);
}

bool parse_mat3_field(PyObject* obj, std::string_view field, Mat3Data& out) {
  if (!py::ensure_numpy()) return false;
  auto array = PyFloatArray2::from_any(obj);
  if (!array) {
    return py::raise_value_error(
        fmt::format("{} must be a float32 or float64 ndarray with shape (3, 3)", field));
  }
  // Any other shape is refused, including (9,) reshaped as (1, 9).
  if (array->dim(0) != 3 || array->dim(1) != 3) {
    return py::raise_value_error(fmt::format("{} must have shape (3, 3)", field));
  }
  if (!check_in_place(array->array())) return false;
  if (array->kind() == FloatKind::F32) {
    Mat3F32 m;
    // The nine values land in C order, so m[i][j] comes from row i, column j.
    copy_array_values(array->array(), m.data());
    out = m;
  } else {
    Mat3F64 m;
    copy_array_values(array->array(), m.data());
    out = m;
  }
  return true;
}

bool parse_float_array_field(PyObject* obj, std::string_view field, std::size_t n,
                             FloatArrayData& out) {
  if (!py::ensure_numpy()) return false;
  auto array = PyFloatArray1::from_any(obj);
  if (!array) {
    return py::raise_value_error(
        fmt::format("{} must be a float32 or float64 ndarray with shape ({},)", field, n));
  }
  // For a 1-D array, size is its length.
  const std::size_t length = array->size();
  if (length != n) {
    return py::raise_value_error(
        fmt::format("{} length ({}) doesn't match atom count ({})", field, length, n));
  }
  if (!check_in_place(array->array())) return false;
  if (array->kind() == FloatKind::F32) {
    out = copy_values_as<float>(array->array(), length);
  } else {
    out = copy_values_as<double>(array->array(), length);
  }
  return true;
}

bool parse_tensor_property_value(PyObject* obj, std::optional<PropertyValue>& out) {
  // Reset first, so neither a false return nor an unsupported input leaves an earlier value
  // behind.
  out.reset();
  if (!py::ensure_numpy()) return false;
  // A non-array gives true with out empty, not an error.
  if (!PyArray_Check(obj)) return true;
  PyArrayObject* array = as_array(obj);
  PropertyValue value;
  bool ok;
  if (dtype_is(array, NPY_FLOAT32)) {
    ok = make_tensor<float>(array, value);
  } else if (dtype_is(array, NPY_FLOAT64)) {
    ok = make_tensor<double>(array, value);
  } else if (dtype_is(array, NPY_INT32)) {
    ok = make_tensor<std::int32_t>(array, value);
  } else if (dtype_is(array, NPY_INT64)) {
    ok = make_tensor<std::int64_t>(array, value);
  } else {
    // Other dtypes, bool for example, also give true with out empty.
    return true;
  }
  if (!ok) return false;
  out = std::move(value);
  return true;
}

bool parse_property_value(PyObject* obj, PropertyValue& out) {
  if (obj == Py_None) {
    out.emplace<property::None>();
    return true;
  }
  // The int and float attempts may run Python code: an array subclass's
  // hooks, or finalizers that the garbage collector runs as the error they
  // raise is made. An array is read as accepted before them, and NumPy's
  // own conversions read a copy taken before them.
  py::numpy::AcceptedArrays accepted(py::numpy::AcceptedArrays::Checks::WhenRead);
  py::numpy::ScalarConversions scalar;
  // source may be replaced by accept; later reads use source, while type tests use obj.
  PyObject* source = obj;
  // Only a 0-d array is a number. NumPy would also take a one-element array
  // of any shape as its element (deprecated since NumPy 1.25): [x] would be
  // stored as x, and refused per atom on a molecule of one atom.
  bool number_like = true;
  // int, float and str need no NumPy and hold no buffer, so they skip acceptance.
  if (!PyLong_Check(obj) && !PyFloat_Check(obj) && !PyUnicode_Check(obj)) {
    if (!py::ensure_numpy() || !accepted.accept(source)) return false;
    // Non-array objects stay number-like, so an object with __float__ still gets the int and float
    // attempts.
    number_like = !PyArray_Check(obj) || PyArray_NDIM(as_array(obj)) == 0;
    // No conversion runs on any other array.
    if (number_like && !scalar.take(obj, source)) return false;
  } else {
    scalar.take(obj);  // no array: nothing to copy, cannot fail
  }
  if (number_like) {
    std::optional<std::int64_t> int_value;
    // Int is tried before Float: True becomes Int 1. 3.5 is refused by the integer conversion and
    // becomes Float 3.5. "7" fails both conversions and is stored as a String.
    if (!try_int(scalar.for_int(), int_value)) return false;
    if (int_value) {
      out.emplace<property::Int>(*int_value);
      return true;
    }
    std::optional<double> float_value;
    if (!try_float(scalar.for_float(), float_value)) return false;
    if (float_value) {
      out.emplace<property::Float>(*float_value);
      return true;
    }
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data != nullptr) {
      out.emplace<property::String>(data, static_cast<std::size_t>(size));
      return true;
    }
    // Lone surrogates have no UTF-8 form, so the str is unsupported.
    if (!py::drop_ordinary_error()) return false;
  }
  // Needed again because the str path skipped the earlier import.
  if (!py::ensure_numpy()) return false;
  if (PyArray_Check(obj)) {
    PyArrayObject* array = as_array(source);
    // The int and float attempts above may have run the array's own hooks.
    if (!check_in_place(array)) return false;
    const auto count = static_cast<std::size_t>(PyArray_SIZE(array));
    // 1-D arrays of the four dtypes become flat arrays. Other 1-D dtypes go on to the tensor
    // attempt, which refuses them too.
    if (PyArray_NDIM(array) == 1) {
      if (dtype_is(array, NPY_FLOAT32)) {
        out.emplace<property::Float32Array>(copy_values_as<float>(array, count));
        return true;
      }
      if (dtype_is(array, NPY_FLOAT64)) {
        out.emplace<property::FloatArray>(copy_values_as<double>(array, count));
        return true;
      }
      if (dtype_is(array, NPY_INT32)) {
        out.emplace<property::Int32Array>(copy_values_as<std::int32_t>(array, count));
        return true;
      }
      if (dtype_is(array, NPY_INT64)) {
        out.emplace<property::IntArray>(copy_values_as<std::int64_t>(array, count));
        return true;
      }
    }
    // Only float (n, 3) arrays become vector arrays. An int32 (5, 3) array becomes a Tensor of
    // shape [5, 3].
    if (PyArray_NDIM(array) == 2 && PyArray_DIM(array, 1) == 3) {
      const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
      if (dtype_is(array, NPY_FLOAT32)) {
        out.emplace<property::Vec3Array>(copy_values_as<Vec3F32>(array, rows));
        return true;
      }
      if (dtype_is(array, NPY_FLOAT64)) {
        out.emplace<property::Vec3ArrayF64>(copy_values_as<Vec3F64>(array, rows));
        return true;
      }
    }
    // For example, a float64 (2, 2, 2) array becomes a Tensor. A non-tensor dtype leaves tensor
    // empty.
    std::optional<PropertyValue> tensor;
    if (!parse_tensor_property_value(source, tensor)) return false;
    if (tensor) {
      out = std::move(*tensor);
      return true;
    }
  }
  // Reached by a non-array object whose conversions all failed, by a str without a UTF-8 form, or
  // by an array of an unlisted dtype.
  return py::raise_value_error(kUnsupported);
}

crivane::Result<std::vector<std::uint64_t>> tensor_shape(std::span<const std::uint64_t> dims,
                                                         std::size_t value_count) {
  // Starting at 1 means empty dims, a 0-d array, expect exactly one value.
  std::uint64_t product = 1;
  for (std::uint64_t d : dims) {
    // The product is checked at every step: two dimensions of 2^40 each overflow 64 bits and are
    // refused.
    if (__builtin_mul_overflow(product, d, &product)) {
      return crivane::unexpected(crivane::Error::decode("Tensor shape overflows usize"));
    }
  }
  // Dims [2, 3] with 5 values give "Tensor shape [2, 3] expects 6 values, got 5".
  if (product != value_count) {
    return crivane::unexpected(
        crivane::Error::decode(fmt::format("Tensor shape [{}] expects {} values, got {}",
                                           fmt::join(dims, ", "), product, value_count)));
  }
  // Rank is checked only after the value count matches.
  if (dims.size() > kMaxTensorRank) {
    return crivane::unexpected(crivane::Error::decode(
        fmt::format("Tensor rank {} exceeds maximum {}", dims.size(), kMaxTensorRank)));
  }
  for (std::uint64_t d : dims) {
    // Each dimension must be at most 4294967295, even when the product fits.
    if (d > std::numeric_limits<std::uint32_t>::max()) {
      return crivane::unexpected(
          crivane::Error::decode("Tensor dimensions must fit in u32 for storage"));
    }
  }
  return std::vector<std::uint64_t>(dims.begin(), dims.end());
}

}  // namespace crivane_rs::py_dtypes
