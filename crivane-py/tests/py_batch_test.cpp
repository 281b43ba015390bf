// add_arrays_batch inside an embedded interpreter: what Python code cannot
// tell apart on its own (which path took a batch, whether the two paths
// write the same bytes) and the custom columns against the single-molecule
// conversion and the engine's payload encoder.
#include "py/python.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "crivane/compression.hpp"
#include "crivane/record/schema.hpp"
#include "crivane/storage/database.hpp"
#include "crivane/storage/dtypes.hpp"
#include "database/database.hpp"
#include "database/database_batch.hpp"
#include "molecule/py_dtypes.hpp"
#include "py/errors.hpp"
#include "py/numpy.hpp"
#include "py/ref.hpp"

namespace crivane_rs::database::batch {
namespace {

using crivane::compression::CompressionType;
using crivane::storage::AtomDatabase;
using crivane::types::PropertyValue;
using py::Ref;
namespace dtypes = crivane::storage::dtypes;

// Python helper that builds one batch of B molecules with N atoms each as a dict, seeded so that
// equal arguments give equal data. Multiplying by 127 and then viewing as bool makes pbc hold
// bool-typed bytes other than 0 and 1. Names repeat "m{i}" i % 3 times, so molecule 0 gets "",
// molecule 1 "m1" and molecule 2 "m2m2". The custom properties are per-molecule float32 scalars,
// strings and (2, 3) int32 tensors, and per-atom float32 scalars and float64 3-vectors.
constexpr const char* kPrelude = R"(
import numpy as np

def batch(B, N, seed=0):
    rng = np.random.default_rng(seed)
    flags = rng.integers(0, 3, size=(B, 3)).astype(np.uint8) * 127  # bytes 0, 127 and 254
    return dict(
        positions=rng.normal(size=(B, N, 3)).astype(np.float32),
        atomic_numbers=rng.integers(1, 100, size=(B, N)).astype(np.uint8),
        energy=rng.normal(size=B),
        forces=rng.normal(size=(B, N, 3)).astype(np.float32),
        charges=rng.normal(size=(B, N)),
        velocities=rng.normal(size=(B, N, 3)).astype(np.float32),
        cell=rng.normal(size=(B, 3, 3)),
        stress=rng.normal(size=(B, 3, 3)).astype(np.float32),
        pbc=flags.view(np.bool_),
        name=[f"m{i}" * (i % 3) for i in range(B)],
        properties={"b": rng.normal(size=B).astype(np.float32), "a": [str(i) for i in range(B)],
                    "t": rng.integers(0, 9, size=(B, 2, 3)).astype(np.int32)},
        atom_properties={"q": rng.normal(size=(B, N)).astype(np.float32),
                         "v": rng.normal(size=(B, N, 3))},
    )
)";

// Fixture that runs Python code against its own globals dict and gives each test a fresh temporary
// directory for its databases.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    // NumPy's C API must be loaded before any array is built or inspected from C++; on failure the
    // message is the pending Python error.
    ASSERT_TRUE(py::ensure_numpy()) << py::take_error_text();
    // PyRun_String needs __builtins__ in the globals so that the prelude's import and builtins
    // such as range and str resolve.
    globals_ = Ref::steal(PyDict_New());
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
    ASSERT_EQ(run(kPrelude), "");
    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the name of
    // the directory it created.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "py_batch_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A Python error left pending by a test fails it here.
    EXPECT_FALSE(PyErr_Occurred()) << py::take_error_text();
    std::filesystem::remove_all(dir_);
  }

  // Runs statements in the fixture globals and returns "" on success, otherwise the error text,
  // which tests compare in the form "Type: message".
  std::string run(const std::string& code) {
    Ref result =
        Ref::steal(PyRun_String(code.c_str(), Py_file_input, globals_.get(), globals_.get()));
    return result ? std::string() : py::take_error_text();
  }
  // Borrowed reference, or null without a Python error when the name is unbound.
  PyObject* get(const char* name) { return PyDict_GetItemString(globals_.get(), name); }

  // Each database lives under its own name in dir_ and is uncompressed, so the fast and general
  // paths are compared on databases made the same way.
  PyAtomDatabase new_database(const std::string& name) {
    auto db = AtomDatabase::create_with_format(dir_ / name, CompressionType::None());
    EXPECT_TRUE(db);
    return PyAtomDatabase(std::move(db).value());
  }

  // The inputs bound to `name` in the interpreter (a dict from batch()).
  BatchInputs inputs(const char* name) {
    // d is borrowed from the globals, so every pointer taken from it stays valid only while the
    // name stays bound.
    PyObject* d = get(name);
    EXPECT_NE(d, nullptr);
    auto item = [&](const char* key) {
      PyObject* v = PyDict_GetItemString(d, key);
      // A key set to None in Python counts as an absent field, as in the case that sets stress to
      // None.
      return v == Py_None ? nullptr : v;
    };
    BatchInputs in;
    in.positions = item("positions");
    // atomic_numbers and pbc are cast without a check; batch() always makes them ndarrays.
    in.atomic_numbers = reinterpret_cast<PyArrayObject*>(item("atomic_numbers"));
    in.energy = item("energy");
    in.forces = item("forces");
    in.charges = item("charges");
    in.velocities = item("velocities");
    in.cell = item("cell");
    in.stress = item("stress");
    in.pbc = reinterpret_cast<PyArrayObject*>(item("pbc"));
    // Names are copied into std::string, which assumes a Python list of str, as batch() and the
    // name case build it.
    if (PyObject* names = item("name")) {
      std::vector<std::string> list;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        list.emplace_back(PyUnicode_AsUTF8(PyList_GET_ITEM(names, i)));
      }
      in.name = std::move(list);
    }
    in.properties = item("properties");
    in.atom_properties = item("atom_properties");
    return in;
  }

  // Reads back every stored record, indices 0 to len - 1, as raw bytes so the two write paths can
  // be compared byte for byte; a failed read gives an empty vector after the EXPECT has failed.
  static std::vector<crivane::Bytes> records(const PyAtomDatabase& database) {
    std::vector<std::size_t> all(database.db.len());
    std::iota(all.begin(), all.end(), std::size_t{0});
    auto raw = database.db.get_raw_bytes(all);
    EXPECT_TRUE(raw);
    return raw ? std::move(raw).value() : std::vector<crivane::Bytes>{};
  }

  Ref globals_;
  std::filesystem::path dir_;
};

TEST_F(Batch, FastAndGeneralPathsWriteTheSameRecords) {
  // 1500 molecules are built on the worker pool, 5 on the calling thread.
  for (int count : {5, 1500}) {
    ASSERT_EQ(run("inputs = batch(" + std::to_string(count) + ", 4)"), "");
    PyAtomDatabase fast = new_database("fast" + std::to_string(count));
    PyAtomDatabase general = new_database("general" + std::to_string(count));
    BatchInputs in = inputs("inputs");
    // The fast path must take the canonical batch itself (Done) and not decline it, or the
    // comparison below would only test the general path.
    ASSERT_EQ(try_add_arrays_batch_fast_canonical(fast, in), FastPath::Done)
        << py::take_error_text();
    ASSERT_TRUE(add_arrays_batch_general(general, in)) << py::take_error_text();

    EXPECT_EQ(fast.db.len(), static_cast<std::size_t>(count));
    // Records, schema and record format must all match, so the stored database is the same
    // whichever path takes a batch.
    EXPECT_EQ(records(fast), records(general));
    EXPECT_EQ(fast.db.schema_info(), general.db.schema_info());
    EXPECT_EQ(fast.db.record_format(), general.db.record_format());
  }
}

// Test: a batch the fast path cannot take is either Declined with no Python error or Failed with a
// ValueError, and in neither case is anything written.
TEST_F(Batch, FastPathDeclinesOnlyBeforeItRaises) {
  struct Case {
    const char* change;  // applied to a canonical batch of 2 molecules, 3 atoms
    FastPath expected;
    const char* error;  // "" when none
  };
  // Each change runs after d = batch(2, 3). The empty change is the canonical batch; a float32
  // energy or charges, float64 positions, list forces or cell, or int64 stress makes the path
  // decline; wrong shapes, a non-contiguous pbc slice or a short name list make it raise.
  const Case cases[] = {
      {"", FastPath::Done, ""},
      {"d['energy'] = d['energy'].astype(np.float32)", FastPath::Declined, ""},
      {"d['charges'] = d['charges'].astype(np.float32)", FastPath::Declined, ""},
      {"d['positions'] = d['positions'].astype(np.float64)", FastPath::Declined, ""},
      {"d['forces'] = d['forces'].tolist()", FastPath::Declined, ""},
      {"d['cell'] = d['cell'].tolist()", FastPath::Declined, ""},
      {"d['stress'] = d['stress'].astype(np.int64)", FastPath::Declined, ""},
      // Steps before cell raise even when cell would make the path decline.
      {"d['forces'] = d['forces'][:1]; d['cell'] = d['cell'].tolist()", FastPath::Failed,
       "ValueError: forces must have shape (2, 3, 3)"},
      {"d['cell'] = d['cell'][:1]; d['stress'] = None", FastPath::Failed,
       "ValueError: cell must have shape (2, 3, 3)"},
      {"d['pbc'] = np.ones((2, 4), bool)[:, :3]", FastPath::Failed,
       "ValueError: pbc must be C-contiguous"},
      {"d['name'] = ['x']", FastPath::Failed,
       "ValueError: name length (1) doesn't match batch size (2)"},
  };
  // Each case gets its own database directory: db0, db1 and so on.
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(run(std::string("d = batch(2, 3)\n") + c.change), "") << c.change;
    PyAtomDatabase database = new_database("db" + std::to_string(n++));
    const FastPath got = try_add_arrays_batch_fast_canonical(database, inputs("d"));
    EXPECT_EQ(got, c.expected) << c.change;
    // take_error_text gives "" when no error is pending, which is what the Done and Declined cases
    // expect.
    EXPECT_EQ(py::take_error_text(), c.error) << c.change;
    // A decline or a failure must leave the database empty, so no partial batch is written before
    // the path gives up.
    EXPECT_EQ(database.db.len(), c.expected == FastPath::Done ? 2u : 0u) << c.change;
  }
}

// Test: for molecule i, the column built by extract_custom_columns must hold the same type tag and
// payload bytes as converting value[i] alone, and the schema section taken from the column must
// equal the entry the engine derives from that payload.
TEST_F(Batch, CustomColumnsMatchTheSingleMoleculeConversion) {
  struct Case {
    bool per_atom;
    const char* stacked;  // three molecules of two atoms
  };
  // Stacked values cover lists and tuples of str (one empty, one non-ASCII), str arrays, scalars,
  // a non-contiguous slice (np.arange(6.0)[::-2] is 5, 3, 1), 3-vectors, wider tensors and a
  // zero-length axis; per-atom cases have one row per atom, two atoms each.
  const Case cases[] = {
      {false, "['a', 'bc', '']"},
      {false, "('\\u00e9', 'x', 'yy')"},
      {false, "np.array(['x', 'yy', 'zzz'])"},
      {false, "np.array([1.5, -2, 3], np.float32)"},
      {false, "np.arange(6.0)[::-2]"},
      {false, "np.array([-1, 2, 3], np.int32)"},
      {false, "np.array([2**40, -5, 0], np.int64)"},
      {false, "np.arange(6, dtype=np.float32).reshape(3, 2)"},
      {false, "np.arange(6.0).reshape(3, 2)"},
      {false, "np.arange(6, dtype=np.int64).reshape(3, 2)"},
      {false, "np.arange(6, dtype=np.int32).reshape(3, 2)"},
      {false, "np.arange(18, dtype=np.float32).reshape(3, 2, 3)"},
      {false, "np.arange(18.0).reshape(3, 2, 3)"},
      {false, "np.arange(12, dtype=np.float32).reshape(3, 2, 2)"},
      {false, "np.arange(18, dtype=np.int32).reshape(3, 2, 3)"},
      {false, "np.arange(48.0).reshape(3, 2, 2, 4)"},
      {false, "np.arange(24, dtype=np.int64).reshape(3, 2, 4)"},
      {false, "np.zeros((3, 3, 0), np.float32)"},
      {true, "np.arange(6, dtype=np.float32).reshape(3, 2)"},
      {true, "np.arange(6.0).reshape(3, 2)"},
      {true, "np.arange(6, dtype=np.int64).reshape(3, 2)"},
      {true, "np.arange(6, dtype=np.int32).reshape(3, 2)"},
      {true, "np.arange(18, dtype=np.float32).reshape(3, 2, 3)"},
      {true, "np.arange(18.0).reshape(3, 2, 3)"},
      {true, "np.arange(24.0).reshape(3, 2, 2, 2)"},
      {true, "np.arange(24, dtype=np.float32).reshape(3, 2, 4)"},
      {true, "np.arange(12, dtype=np.int32).reshape(3, 2, 2)"},
      {true, "np.arange(18, dtype=np.int64).reshape(3, 2, 3)"},
  };
  constexpr std::size_t kBatch = 3, kAtoms = 2;
  for (const Case& c : cases) {
    ASSERT_EQ(run(std::string("value = ") + c.stacked + "\nd = {'k': value}"), "") << c.stacked;
    std::vector<BatchSectionColumn> columns;
    // The dict goes into the properties slot for per-molecule cases and into the atom_properties
    // slot for per-atom ones; the other slot is null.
    ASSERT_TRUE(extract_custom_columns(
        c.per_atom ? nullptr : get("d"), c.per_atom ? get("d") : nullptr,
        py::numpy::AcceptedArrays(py::numpy::AcceptedArrays::Checks::WhenTaken), kBatch, kAtoms,
        columns))
        << c.stacked << ": " << py::take_error_text();
    ASSERT_EQ(columns.size(), 1u);
    const BatchSectionColumn& column = columns[0];
    // Column kind 1 marks a per-atom section and 2 a per-molecule one.
    const std::uint8_t kind = c.per_atom ? 1 : 2;
    EXPECT_EQ(column.kind, kind);
    const auto section = schema_section_from_column(column);
    for (std::size_t i = 0; i < kBatch; ++i) {
      Ref index = Ref::steal(PyLong_FromSize_t(i));
      // PyObject_GetItem with an int index works for lists, tuples and arrays alike, giving
      // molecule i's own value.
      Ref slice = Ref::steal(PyObject_GetItem(get("value"), index.get()));
      ASSERT_TRUE(slice);
      PropertyValue value;
      ASSERT_TRUE(py_dtypes::parse_property_value(slice.get(), value)) << py::take_error_text();
      EXPECT_EQ(column.type_tag, dtypes::property_type_tag(value)) << c.stacked;
      const crivane::Bytes expected = dtypes::property_value_to_bytes(value).value();
      const ByteSpan got = column.payload(i);
      EXPECT_EQ(crivane::Bytes(got.begin(), got.end()), expected) << c.stacked << " [" << i << "]";
      // The entry the engine derives for the written section merges with it.
      auto entry = crivane::storage::schema::schema_entry(kind, "k", column.type_tag, got.size(),
                                                          got, kAtoms);
      ASSERT_TRUE(entry) << c.stacked << ": " << entry.error().to_string();
      EXPECT_EQ((crivane::storage::schema::SchemaEntry{section.type_tag, section.per_atom,
                                                       section.elem_bytes, section.slot_bytes}),
                *entry)
          << c.stacked;
    }
  }
}

// Test: a (0, 2, 2) float32 stack still yields a column, with no data and the stride of one
// molecule's payload: the header is 1 rank byte plus 2 four-byte dimensions, 9 bytes, and 2 × 2
// float32 values add 16, giving 25.
TEST_F(Batch, StackedTensorOfNoMolecules) {
  ASSERT_EQ(run("value = np.zeros((0, 2, 2), np.float32)"), "");
  std::optional<BatchSectionColumn> column;
  ASSERT_TRUE(extract_stacked_tensor_column(get("value"), 0, std::nullopt, "t", 2, column));
  ASSERT_TRUE(column);
  EXPECT_TRUE(column->data.empty());
  EXPECT_EQ(column->stride, 25u);
  EXPECT_EQ(column->type_tag, dtypes::tag::kTensorF32);
  // Not an array of a tensor dtype: no column, and no error.
  ASSERT_EQ(run("value = np.zeros((2, 2, 2), np.float16)"), "");
  ASSERT_TRUE(extract_stacked_tensor_column(get("value"), 2, std::nullopt, "t", 2, column));
  EXPECT_FALSE(column);
}

// Test: the header is one rank byte followed by each dimension as four bytes, low byte first, so
// {2, 0xFFFFFFFF} gives 2, then 2, 0, 0, 0, then four 0xFF.
TEST(TensorPayloadHeader, ChecksEveryDimensionBeforeWritingOne) {
  const std::vector<std::size_t> rank_256(256, 1);
  std::vector<std::size_t> rank_256_too_wide = rank_256;
  rank_256_too_wide[0] = std::size_t{1} << 32;
  // Rank 256 with a first dimension of 2^32 reports the rank, so the rank is checked before the
  // width of any dimension.
  auto too_many = tensor_payload_header(rank_256_too_wide, "t");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(),
            "custom property 't' tensor rank 256 exceeds maximum 255");
  auto wide = tensor_payload_header(std::vector<std::size_t>{2, std::size_t{1} << 32}, "t");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().to_string(),
            "custom property 't' tensor dimensions must fit in u32 for storage");
  auto header = tensor_payload_header(std::vector<std::size_t>{2, 0xFFFFFFFF}, "t");
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (crivane::Bytes{2, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A rank-0 shape is the single rank byte 0.
  EXPECT_EQ(*tensor_payload_header({}, "t"), (crivane::Bytes{0}));
}

}  // namespace
}  // namespace crivane_rs::database::batch
