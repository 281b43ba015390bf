// AtomDatabase reads: record bytes by index, through the data mapping where
// it holds them and through the file otherwise; many at once are fetched and
// decompressed in parallel. Nothing here changes the database, so reads may
// run on several threads at once.
#include <fmt/format.h>

#include "crivane/parallel.hpp"
#include "crivane/storage/database.hpp"
#include "database_io.hpp"

namespace crivane::storage {
namespace {

using compression::CompressionType;
using index::MoleculeIndex;

// The stored range [offset, end) of `e` when it lies wholly inside `size` bytes.
std::optional<std::pair<std::size_t, std::size_t>> range_within(const MoleculeIndex& e,
                                                                std::size_t size) {
  std::uint64_t end;
  if (!detail::range_end(e.offset, e.compressed_len, end) || end > size) return std::nullopt;
  const std::uint64_t start = e.offset;  // packed: read fields by value
  return std::pair<std::size_t, std::size_t>(start, end);
}

// Whether the bytes [start, end) meet the range `blob`.
bool meets(std::uint64_t start, std::uint64_t end,
           const std::pair<std::uint64_t, std::uint64_t>& blob) {
  return start < blob.second && blob.first < end;
}

// Whether entry i was appended since the commit `committed`.
bool appended_since(std::size_t i, const header::HeaderSlot& committed) {
  return i >= committed.record_count;
}

}  // namespace

bool AtomDatabase::in_record_region(std::size_t i, const MoleculeIndex& e) const {
  return in_record_region(i, e, appended_end());
}

std::uint64_t AtomDatabase::appended_end() const {
  // Past the commit lie the records appended since, which only the process
  // that appended them can vouch for. A damaged entry of the commit may
  // name them too, and must not read as one.
  return appended_process_ == this_process() ? records_end_ : committed_end_;
}

bool AtomDatabase::in_record_region(std::size_t i, const MoleculeIndex& e,
                                    std::uint64_t appended_end) const {
  std::uint64_t end;
  const std::uint64_t start = e.offset;  // packed: read fields by value
  const std::uint64_t limit = appended_since(i, committed_) ? appended_end : committed_end_;
  return start >= data_start_ && detail::range_end(start, e.compressed_len, end) && end <= limit &&
         !meets(start, end, index_blob_) && !meets(start, end, schema_blob_);
}

Result<void> AtomDatabase::check_entries_to_commit() const {
  const auto& entries = index_.owned()->entries;
  const std::uint64_t appended = appended_end();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!in_record_region(i, entries[i], appended)) {
      return check_record_region(i, entries[i], std::nullopt);
    }
  }
  return {};
}

Result<void> AtomDatabase::check_record_region(std::size_t i, const MoleculeIndex& e,
                                               std::optional<std::uint64_t> held) const {
  if (in_record_region(i, e)) return {};
  const std::uint64_t offset = e.offset;  // packed: read fields by value
  const std::uint32_t len = e.compressed_len;
  const bool appended = appended_since(i, committed_);
  std::uint64_t end;
  if (appended && offset >= committed_end_ && detail::range_end(offset, len, end) &&
      end <= records_end_) {
    // Once that process's handle is gone, another writer may cut these
    // bytes and write its own records there.
    return unexpected(Error::invalid_data(fmt::format(
        "Record {} was appended in another process (the one this handle was inherited from, by "
        "fork) and is not committed: it cannot be read here, as that process's handle may be "
        "gone and another writer may have used its place; open the database again to read what "
        "is committed",
        i)));
  }
  if (held && !range_within(e, *held)) return {};
  const bool wraps = !detail::range_end(offset, len, end);
  for (const auto& [blob, what] : {std::pair(index_blob_, "index"), {schema_blob_, "schema"}}) {
    if (wraps || !meets(offset, end, blob)) continue;
    return unexpected(Error::invalid_data(fmt::format(
        "Index entry {} names {} bytes at offset {}, which hold the database's {} (bytes {} to "
        "{}), not a record; the database's index is damaged",
        i, len, offset, what, blob.first, blob.second)));
  }
  return unexpected(Error::invalid_data(fmt::format(
      "Index entry {} names {} bytes at offset {}, outside the records (bytes {} to {}); the "
      "database's index is damaged",
      i, len, offset, data_start_, appended ? records_end_ : committed_end_)));
}

Result<AtomDatabase::LookedUp> AtomDatabase::look_up(std::span<const std::size_t> indices) const {
  // Every index is looked up before anything is read, so "out of bounds"
  // names the first one missing, whatever else is wrong.
  LookedUp out;
  out.entries.reserve(indices.size());
  for (const std::size_t i : indices) {
    const std::optional<MoleculeIndex> e = index_.entry(i);
    if (!e) return unexpected(Error::invalid_data(fmt::format("Index {} out of bounds", i)));
    out.entries.push_back(*e);
  }
  CRIVANE_ASSIGN_OR_RETURN(out.file_len, file_length_for(out.entries));
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const MoleculeIndex& e = out.entries[k];
    if (in_record_region(indices[k], e)) continue;
    // Only a damaged index gets here. What the read takes the entry from:
    // the mapping when it holds the range, else the file at the length the
    // read will take too.
    const bool mapped = data_mmap_ && range_within(e, mapped_len_);
    CRIVANE_TRY(check_record_region(indices[k], e, mapped ? mapped_len_ : out.file_len));
  }
  return out;
}

Result<std::uint64_t> AtomDatabase::file_length_for(std::span<const MoleculeIndex> entries) const {
  // Entries the mapping does not hold whole (appended after a mapped open,
  // or from a damaged index) are read through the file, never around the
  // mapping.
  const Mapping* mapping = data_mmap_.get();
  bool needs_file = mapping == nullptr && !entries.empty();
  for (std::size_t i = 0; i < entries.size() && !needs_file; ++i) {
    needs_file = !range_within(entries[i], mapped_len_);
  }
  if (!needs_file) return std::uint64_t{0};
  return file_length(file_);
}

namespace detail {

Result<Bytes> read_stored_record(const File& file, std::uint64_t file_len,
                                 const MoleculeIndex& entry) {
  std::uint64_t end;
  if (!range_end(entry.offset, entry.compressed_len, end) || end > file_len) {
    return unexpected(Error::io("failed to fill whole buffer"));
  }
  Bytes stored;
  stored.resize(entry.compressed_len);
  CRIVANE_TRY(pread_exact(file, stored, entry.offset));
  return stored;
}

Result<Bytes> record_from_stored(Bytes stored, CompressionType compression,
                                 std::uint32_t uncompressed_len) {
  if (compression.codec == CompressionType::Codec::None) return stored;
  return compression::decompress(stored, compression, uncompressed_len);
}

}  // namespace detail

Result<std::vector<Bytes>> AtomDatabase::get_raw_bytes(std::span<const std::size_t> indices) const {
  return catch_allocation_failure([&]() -> Result<std::vector<Bytes>> {
    CRIVANE_ASSIGN_OR_RETURN(const LookedUp found, look_up(indices));
    return read_entries(found.entries, found.file_len);
  });
}

Result<DecompressedRecords> AtomDatabase::read_decompress_parallel(
    std::span<const std::size_t> indices) const {
  return catch_allocation_failure([&]() -> Result<DecompressedRecords> {
    CRIVANE_ASSIGN_OR_RETURN(const LookedUp found, look_up(indices));
    DecompressedRecords out;
    CRIVANE_ASSIGN_OR_RETURN(out.records, read_entries(found.entries, found.file_len));
    out.n_atoms.reserve(found.entries.size());
    for (const MoleculeIndex& e : found.entries) out.n_atoms.push_back(std::uint32_t{e.n_atoms});
    return out;
  });
}

Result<std::vector<Bytes>> AtomDatabase::decompress_entries_parallel(
    std::span<const MoleculeIndex> entries) const {
  CRIVANE_ASSIGN_OR_RETURN(const std::uint64_t file_len, file_length_for(entries));
  return read_entries(entries, file_len);
}

Result<std::vector<Bytes>> AtomDatabase::read_entries(std::span<const MoleculeIndex> entries,
                                                      std::uint64_t file_len) const {
  if (entries.empty()) return std::vector<Bytes>{};
  const Mapping* mapping = data_mmap_.get();
  // The database's own handle serves every task: pread takes its own
  // offset, so tasks do not contend for a file position.
  const CompressionType codec = compression_;
  return parallel::parallel_map<Bytes>(entries.size(), [&](std::size_t i) -> Result<Bytes> {
    const MoleculeIndex e = entries[i];
    if (mapping != nullptr) {
      if (const auto range = range_within(e, mapped_len_)) {
        const ByteSpan stored(mapping->data() + range->first, range->second - range->first);
        return compression::decompress(stored, codec, std::size_t{e.uncompressed_len});
      }
    }
    CRIVANE_ASSIGN_OR_RETURN(Bytes stored, detail::read_stored_record(file_, file_len, e));
    return detail::record_from_stored(std::move(stored), codec, e.uncompressed_len);
  });
}

std::optional<std::uint32_t> AtomDatabase::uncompressed_size(std::size_t i) const {
  const auto e = index_.entry(i);
  if (!e) return std::nullopt;
  return std::uint32_t{e->uncompressed_len};
}

std::optional<std::uint32_t> AtomDatabase::num_atoms(std::size_t i) const {
  const auto e = index_.entry(i);
  if (!e) return std::nullopt;
  return std::uint32_t{e->n_atoms};
}

std::optional<MoleculeIndex> AtomDatabase::index_entry(std::size_t i) const {
  return index_.entry(i);
}

std::optional<std::pair<std::size_t, std::size_t>> AtomDatabase::mapped_range(
    std::size_t i, const MoleculeIndex& e) const {
  if (!data_mmap_ || !in_record_region(i, e)) return std::nullopt;
  return range_within(e, mapped_len_);
}

std::optional<ByteSpan> AtomDatabase::get_compressed_slice(std::size_t i) const {
  const auto e = index_.entry(i);
  if (!e) return std::nullopt;
  const auto range = mapped_range(i, *e);
  if (!range) return std::nullopt;
  return ByteSpan(data_mmap_->data() + range->first, range->second - range->first);
}

Result<std::uint64_t> AtomDatabase::stored_length() const { return file_length(file_); }

std::optional<SharedMmapBytes> AtomDatabase::get_shared_mmap_bytes(std::size_t i) const {
  const auto e = index_.entry(i);
  if (!e) return std::nullopt;
  const auto range = mapped_range(i, *e);
  if (!range) return std::nullopt;
  return SharedMmapBytes(data_mmap_, range->first, range->second);
}

namespace {

Error missing_mapped_record(std::size_t i) {
  return Error::invalid_data(fmt::format("Missing mmap bytes for molecule {}", i));
}

Error missing_compressed_record(std::size_t i) {
  return Error::invalid_data(fmt::format("Missing compressed bytes for molecule {}", i));
}

}  // namespace

// Runs for every record of a batch and on every single read: the entry is
// looked up and placed once.
Result<AtomDatabase::MappedRecord> AtomDatabase::mapped_record(std::size_t i) const {
  const std::optional<MoleculeIndex> e = index_.entry(i);
  std::optional<std::pair<std::size_t, std::size_t>> range;
  if (e && data_mmap_) {
    if (in_record_region(i, *e)) {
      range = range_within(*e, mapped_len_);
    } else {
      // Judged against all the mapping holds: bytes past the commit in it
      // are refused as outside the records, not just missing.
      CRIVANE_TRY(check_record_region(i, *e, data_mmap_->size()));
    }
  }
  if (!range) {
    return unexpected(compression_.codec == CompressionType::Codec::None
                          ? missing_mapped_record(i)
                          : missing_compressed_record(i));
  }
  return MappedRecord{range->first, range->second, e->uncompressed_len};
}

Result<RecordBytes> AtomDatabase::record_bytes(std::size_t i) const {
  return catch_allocation_failure([&]() -> Result<RecordBytes> {
    CRIVANE_ASSIGN_OR_RETURN(const MappedRecord at, mapped_record(i));
    const ByteSpan stored(data_mmap_->data() + at.start, at.end - at.start);
    if (compression_.codec == CompressionType::Codec::None) return RecordBytes(stored);
    CRIVANE_ASSIGN_OR_RETURN(Bytes record,
                             compression::decompress(stored, compression_, at.uncompressed_len));
    return RecordBytes(std::move(record));
  });
}

Result<SharedRecordBytes> AtomDatabase::shared_record_bytes(std::size_t i) const {
  return catch_allocation_failure([&]() -> Result<SharedRecordBytes> {
    CRIVANE_ASSIGN_OR_RETURN(const MappedRecord at, mapped_record(i));
    if (compression_.codec == CompressionType::Codec::None) {
      return SharedRecordBytes(SharedMmapBytes(data_mmap_, at.start, at.end));
    }
    const ByteSpan stored(data_mmap_->data() + at.start, at.end - at.start);
    CRIVANE_ASSIGN_OR_RETURN(Bytes record,
                             compression::decompress(stored, compression_, at.uncompressed_len));
    return SharedRecordBytes(std::move(record));
  });
}

std::optional<DatabaseSchema> AtomDatabase::schema_info() const {
  if (!schema_lock_) return std::nullopt;
  return database_schema_from_lock(*schema_lock_);
}

}  // namespace crivane::storage
