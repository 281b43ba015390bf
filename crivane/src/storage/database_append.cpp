// AtomDatabase appends: every path settles the record format and merges the
// batch's schema first (prepare_append), then compresses the records on the
// worker pool and writes them at the end of the database's file in one pass.
// The database takes on the new format and lock only once that succeeded.
#include <fmt/format.h>

#include "crivane/parallel.hpp"
#include "crivane/record/encoder.hpp"
#include "crivane/record/layout.hpp"
#include "crivane/record/schema.hpp"
#include "crivane/storage/database.hpp"
#include "database_io.hpp"

namespace crivane::storage {
namespace {

using compression::CompressionType;
using index::MoleculeIndex;
using schema::SchemaLock;

// Checks each record of a batch in order against the per-record limits and stops at the first that
// fails, so its position in the batch is the number the error gives. It accepts any record type
// with `bytes` and `n_atoms`, which covers the borrowed, owned and positions-typed batches below.
template <class Record>
Result<void> check_records_fit_index(std::span<const Record> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    CRIVANE_TRY(check_record_fits_index(i, records[i].bytes.size(), records[i].n_atoms));
  }
  return {};
}

}  // namespace

// `record` is only the position named in the message. These bounds are what
// `write_borrowed_records` relies on when it narrows the uncompressed length and the atom count
// into the index entry's 32-bit fields.
Result<void> check_record_fits_index(std::size_t record, std::uint64_t uncompressed_len,
                                     std::uint64_t n_atoms) {
  if (uncompressed_len > kMaxRecordBytes) {
    return unexpected(
        Error::invalid_data(fmt::format("Record {} is {} bytes; a record holds at most {}", record,
                                        uncompressed_len, kMaxRecordBytes)));
  }
  if (n_atoms > soa::kMaxRecordAtoms) {
    return unexpected(
        Error::invalid_data(fmt::format("Record {} has {} atoms; a record holds at most {}", record,
                                        n_atoms, soa::kMaxRecordAtoms)));
  }
  return {};
}

// Compression can make a record larger than its input, so a record that passed
// `check_record_fits_index` may still fail here once `write_borrowed_records` has compressed it.
Result<void> check_stored_record_fits_index(std::size_t record, std::uint64_t stored_len) {
  if (stored_len > kMaxRecordBytes) {
    return unexpected(Error::invalid_data(
        fmt::format("Record {} is {} bytes once compressed; a record holds at most {}", record,
                    stored_len, kMaxRecordBytes)));
  }
  return {};
}

// Wraps the one molecule in a one-element span of pointers, so a single add takes the same path as
// a batch without copying the molecule.
Result<void> AtomDatabase::add_molecule(const atom::Molecule& molecule) {
  const atom::Molecule* one = &molecule;
  return add_molecules(std::span<const atom::Molecule* const>(&one, 1));
}

// The pointers point into the caller's span and are only used during this call. They let both
// overloads share the one encoding path.
Result<void> AtomDatabase::add_molecules(std::span<const atom::Molecule> molecules) {
  return as_write([&]() -> Result<void> {
    std::vector<const atom::Molecule*> pointers;
    pointers.reserve(molecules.size());
    for (const atom::Molecule& m : molecules) pointers.push_back(&m);
    return add_molecules(std::span<const atom::Molecule* const>(pointers));
  });
}

// An empty batch returns before anything else runs, so it cuts no uncommitted tail and takes no
// writer's lock.
Result<void> AtomDatabase::add_molecules(std::span<const atom::Molecule* const> molecules) {
  return as_write([&]() -> Result<void> {
    if (molecules.empty()) return {};

    // An empty database still chooses its format; its first batch decides.
    std::uint32_t format = record_format_;
    // Only an empty fixed-format database with no schema lock can still change format. If any one
    // molecule needs mixed dtypes, the whole batch is serialized in the mixed format. For example,
    // in a batch of three where only the second needs it, all three are written as format 3.
    if (format == soa::kRecordFormatFixedDtypes && len() == 0 && !schema_lock_) {
      for (const atom::Molecule* m : molecules) {
        if (soa::minimum_record_format_for_molecule(*m) == soa::kRecordFormatMixedDtypes) {
          format = soa::kRecordFormatMixedDtypes;
          break;
        }
      }
    }

    // Keeps each molecule's record with its own schema, so the results of the parallel tasks stay
    // matched to their molecules.
    struct Encoded {
      OwnedRecord record;
      SchemaLock lock;
    };
    // Each task reads only molecule `i` and the shared `format`, so the tasks need no locking
    // between them.
    CRIVANE_ASSIGN_OR_RETURN(
        std::vector<Encoded> encoded,
        parallel::parallel_map<Encoded>(molecules.size(), [&](std::size_t i) -> Result<Encoded> {
          const atom::Molecule& m = *molecules[i];
          CRIVANE_ASSIGN_OR_RETURN(Bytes bytes, soa::serialize_molecule_soa(m, format));
          CRIVANE_ASSIGN_OR_RETURN(SchemaLock lock, schema::schema_from_molecule(m));
          return Encoded{OwnedRecord{std::move(bytes), m.n_atoms()}, std::move(lock)};
        }));

    // In input order, so a conflict names the earlier molecules' entry first.
    SchemaLock batch;
    for (const Encoded& e : encoded) CRIVANE_TRY(schema::merge_schema_lock(batch, e.lock));

    std::vector<OwnedRecord> records;
    records.reserve(encoded.size());
    for (Encoded& e : encoded) records.push_back(std::move(e.record));
    // The lock merged here covers this batch only. `prepare_append` merges it into the database's
    // own lock later.
    return append_owned_soa_records_prevalidated(std::move(records), std::move(batch));
  });
}

Result<void> AtomDatabase::add_raw_soa_records_with_schema(std::span<const BorrowedRecord> records,
                                                           const DatabaseSchema& schema) {
  return as_write([&]() -> Result<void> {
    if (records.empty()) return {};
    // Checked before `prepare_append`, so a batch with an oversized record fails before any
    // uncommitted tail is cut.
    CRIVANE_TRY(check_records_fit_index(records));
    CRIVANE_ASSIGN_OR_RETURN(
        PreparedAppend prepared,
        prepare_append(SchemaSource::Lock{schema_lock_from_database_schema(schema)}));
    return write_borrowed_records(records, std::move(prepared));
  });
}

Result<void> AtomDatabase::add_owned_soa_records_with_schema(std::vector<OwnedRecord> records,
                                                             const DatabaseSchema& schema) {
  return as_write([&]() -> Result<void> {
    if (records.empty()) return {};
    return append_owned_soa_records_prevalidated(std::move(records),
                                                 schema_lock_from_database_schema(schema));
  });
}

// Each record carries its own positions type and is marked as known. `prepare_append` then derives
// each record's schema from its bytes instead of from a caller's schema. The borrowed views point
// into the caller's buffers.
Result<void> AtomDatabase::add_raw_soa_records_with_positions_type(
    std::span<const RecordWithPositionsType> records) {
  return as_write([&]() -> Result<void> {
    if (records.empty()) return {};
    CRIVANE_TRY(check_records_fit_index(records));
    SchemaSource::Raw raw;
    std::vector<BorrowedRecord> borrowed;
    raw.records.reserve(records.size());
    borrowed.reserve(records.size());
    for (const RecordWithPositionsType& r : records) {
      raw.records.push_back({r.bytes, true, r.positions_type});
      borrowed.push_back({r.bytes, r.n_atoms});
    }
    CRIVANE_ASSIGN_OR_RETURN(PreparedAppend prepared, prepare_append(std::move(raw)));
    return write_borrowed_records(borrowed, std::move(prepared));
  });
}

// The order is the size check, then `prepare_append` (the tail cut and the schema merge), then the
// write. The database itself changes only in the last step, and only if the write succeeds.
Result<void> AtomDatabase::append_owned_soa_records_prevalidated(std::vector<OwnedRecord> records,
                                                                 SchemaLock lock) {
  CRIVANE_TRY(check_records_fit_index(std::span<const OwnedRecord>(records)));
  CRIVANE_ASSIGN_OR_RETURN(PreparedAppend prepared,
                           prepare_append(SchemaSource::Lock{std::move(lock)}));
  return write_owned_records(std::move(records), std::move(prepared));
}

// Returns the stored lock when there is one. A database with records but no lock has its lock
// rebuilt by reading every record. An empty database starts from an empty lock.
Result<SchemaLock> AtomDatabase::base_schema_lock() const {
  if (schema_lock_) return *schema_lock_;
  if (len() != 0) return rebuild_schema_lock();
  return SchemaLock{};
}

Result<AtomDatabase::PreparedAppend> AtomDatabase::prepare_append(SchemaSource source) {
  // A mapped index cannot grow, so appending to it is refused before anything is cut.
  if (index_.is_mapped()) return unexpected(Error::invalid_data(index::kMappedIndexAppend));
  CRIVANE_TRY(cut_uncommitted_tail());

  // Merges go into a copy, which the database takes on only once the records
  // are written: a conflict, or a write that fails later, leaves the stored
  // lock as it was, so the next commit never names a section no record has.
  if (auto* batch = std::get_if<SchemaSource::Lock>(&source.source)) {
    CRIVANE_ASSIGN_OR_RETURN(const std::uint32_t format,
                             resolved_record_format_for_schema(batch->lock));
    CRIVANE_ASSIGN_OR_RETURN(SchemaLock merged, base_schema_lock());
    CRIVANE_TRY(schema::merge_schema_lock(merged, batch->lock));
    return PreparedAppend{format, std::move(merged)};
  }

  const auto& raw = std::get<SchemaSource::Raw>(source.source);
  CRIVANE_ASSIGN_OR_RETURN(SchemaLock merged, base_schema_lock());
  std::uint32_t format = record_format_;
  // Only an empty database may still move to format 3.
  const bool may_move_to_3 = format == soa::kRecordFormatFixedDtypes && !schema_lock_ && len() == 0;
  for (const SchemaSource::RawRecord& r : raw.records) {
    // A record's own positions type wins. Otherwise the merged lock's type is used, which may
    // itself be unknown.
    const std::optional<std::uint8_t> positions =
        r.positions_known ? std::optional<std::uint8_t>(r.positions_type) : merged.positions_type;
    Result<SchemaLock> derived = schema::record_schema(r.bytes, format, positions);
    // The retry in format 3 is made only while the database may still change format. Once one
    // record switches, `format` stays mixed, so every later record of the batch is parsed as
    // format 3.
    if (!derived && format == soa::kRecordFormatFixedDtypes && may_move_to_3) {
      derived = schema::record_schema(r.bytes, soa::kRecordFormatMixedDtypes, positions);
      if (derived) format = soa::kRecordFormatMixedDtypes;
    }
    if (!derived) return unexpected(std::move(derived).error());
    CRIVANE_TRY(schema::merge_schema_lock(merged, *derived));
  }
  return PreparedAppend{format, std::move(merged)};
}

// Keeps the current format when the lock is valid for it. Only an empty fixed-format database with
// no lock may move to mixed dtypes. If the lock fits neither format, the error returned is the
// current format's, not the mixed one's.
Result<std::uint32_t> AtomDatabase::resolved_record_format_for_schema(
    const SchemaLock& lock) const {
  auto current = schema::validate_schema_lock_for_record_format(record_format_, lock);
  if (current) return record_format_;
  if (record_format_ == soa::kRecordFormatFixedDtypes && len() == 0 && !schema_lock_) {
    CRIVANE_TRY(
        schema::validate_schema_lock_for_record_format(soa::kRecordFormatMixedDtypes, lock));
    return soa::kRecordFormatMixedDtypes;
  }
  return unexpected(std::move(current).error());
}

// Rebuilds the lock through the file, not the mapping. Each entry's region is checked before it is
// read, so a damaged entry fails instead of reading index or schema bytes. Schemas are derived
// with no known positions type and merged in index order.
Result<SchemaLock> AtomDatabase::rebuild_schema_lock() const {
  CRIVANE_ASSIGN_OR_RETURN(const std::uint64_t file_len, file_length(file_));
  SchemaLock lock;
  for (std::size_t i = 0; i < len(); ++i) {
    const std::optional<MoleculeIndex> found = index_.entry(i);
    if (!found) return unexpected(Error::invalid_data(fmt::format("Index {} out of bounds", i)));
    const MoleculeIndex e = *found;
    CRIVANE_TRY(check_record_region(i, e, file_len));
    CRIVANE_ASSIGN_OR_RETURN(Bytes stored, detail::read_stored_record(file_, file_len, e));
    CRIVANE_ASSIGN_OR_RETURN(
        const Bytes record,
        detail::record_from_stored(std::move(stored), compression_, e.uncompressed_len));
    CRIVANE_ASSIGN_OR_RETURN(const SchemaLock derived,
                             schema::record_schema(record, record_format_, std::nullopt));
    CRIVANE_TRY(schema::merge_schema_lock(lock, derived));
  }
  return lock;
}

// The records live in this frame until the write returns, so the views borrowed from them stay
// valid.
Result<void> AtomDatabase::write_owned_records(std::vector<OwnedRecord> records,
                                               PreparedAppend prepared) {
  // The bytes are ours until the write is done; the writer only reads them.
  std::vector<BorrowedRecord> views;
  views.reserve(records.size());
  for (const OwnedRecord& r : records) views.push_back({as_span(r.bytes), r.n_atoms});
  return write_borrowed_records(views, std::move(prepared));
}

Result<void> AtomDatabase::write_borrowed_records(std::span<const BorrowedRecord> records,
                                                  PreparedAppend prepared) {
  CRIVANE_TRY(check_records_fit_index(records));

  // Codec none stores the record bytes themselves: they go to the file
  // straight from the caller's buffers, without a copy in between.
  std::vector<Bytes> compressed;
  // Records are compressed in parallel only when there is a codec to apply. Otherwise `compressed`
  // stays empty and each stored span is the record itself.
  if (compression_.codec != CompressionType::Codec::None) {
    const CompressionType codec = compression_;
    CRIVANE_ASSIGN_OR_RETURN(compressed,
                             parallel::parallel_map<Bytes>(records.size(), [&](std::size_t i) {
                               return compression::compress(records[i].bytes, codec);
                             }));
  }
  std::vector<ByteSpan> stored;
  stored.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    stored.push_back(compressed.empty() ? records[i].bytes : as_span(compressed[i]));
    CRIVANE_TRY(check_stored_record_fits_index(i, stored[i].size()));
  }

  // Only now does this handle become the file's writer, after every check that could reject the
  // batch.
  CRIVANE_ASSIGN_OR_RETURN(File* const out, become_writer());
  CRIVANE_ASSIGN_OR_RETURN(const std::uint64_t end, seek_end(*out));
  std::vector<MoleculeIndex> entries;
  entries.reserve(records.size());
  // Offsets run on contiguously from the file's end. For example, with the end at 4096 and stored
  // sizes of 100 and 50, the entries go at 4096 and 4196, and `offset` finishes at 4246, which
  // becomes `records_end_`.
  std::uint64_t offset = end;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // All three fit: checked above.
    entries.push_back({offset, static_cast<std::uint32_t>(stored[i].size()),
                       static_cast<std::uint32_t>(records[i].bytes.size()),
                       static_cast<std::uint32_t>(records[i].n_atoms)});
    offset += stored[i].size();
  }

  Result<void> written = write_all_vectored(*out, stored);
  // The index is extended only once every byte is written, so no entry ever names bytes that are
  // not in the file.
  if (written) written = index_.extend(entries);
  if (!written) {
    // A full disk or a file-size limit may have taken part of the batch:
    // cut it, so the file ends where it did. Should the cut fail too, the
    // bytes stay behind unreferenced, as after a crash.
    (void)truncate(*out, end);
    return written;
  }
  // The format and the merged lock are taken on only after a successful write. `appended_process_`
  // marks this process as the one that can vouch for the bytes past the commit, which is what
  // `appended_end` tests.
  record_format_ = prepared.record_format;
  schema_lock_ = std::move(prepared.schema_lock);
  records_end_ = offset;
  appended_process_ = this_process();
  return {};
}

}  // namespace crivane::storage
