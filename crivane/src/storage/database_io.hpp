// Helpers the database's lifecycle, writer, append and read files share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "crivane/compression.hpp"
#include "crivane/error.hpp"
#include "crivane/storage/bytes.hpp"
#include "crivane/storage/database.hpp"
#include "crivane/storage/file.hpp"
#include "crivane/storage/header.hpp"
#include "crivane/storage/index.hpp"

namespace crivane::storage::detail {

inline constexpr const char* kMappedIndexFlush =
    "Cannot flush a database opened with a memory-mapped index (read-only); "
    "reopen without mmap to write.";

// The end of [offset, offset + len), or nothing when it passes 2^64 - 1.
inline bool range_end(std::uint64_t offset, std::uint64_t len, std::uint64_t& end) {
  return !__builtin_add_overflow(offset, len, &end);
}

inline bool names_index(const header::HeaderSlot& slot) {
  return slot.index_offset != 0 && slot.index_len != 0;
}
inline bool names_schema(const header::HeaderSlot& slot) {
  return slot.schema_offset != 0 && slot.schema_len != 0;
}

// Where the committed state ends: the index blob's end, or the data start
// when there is none. A schema blob a foreign writer put after the index (or
// without one) counts as well, so that a tail cut never removes a blob the
// chosen slot names; this system's commits write it first, so for its own
// files the index end is the answer. A valid slot keeps both ends in the file.
inline std::uint64_t committed_end_of(const header::HeaderSlot& slot) {
  std::uint64_t end = slot.data_start;
  if (names_index(slot)) end = std::max(end, slot.index_offset + slot.index_len);
  if (names_schema(slot)) end = std::max(end, slot.schema_offset + slot.schema_len);
  return end;
}

// The writer's lock of the database file open as `file` (named `path` in
// messages): refused while another handle holds it.
Result<FileLock> lock_for_writing(const File& file, const std::filesystem::path& path);

// Reads the stored bytes of `entry` from a file of `file_len` bytes. A range
// past the end fails as the short read would, before any allocation: an
// entry from disk must not size a buffer the file cannot fill.
Result<Bytes> read_stored_record(const File& file, std::uint64_t file_len,
                                 const index::MoleculeIndex& entry);

// The record bytes of stored bytes the caller owns. Codec none gives them
// back as they are, which saves the copy decompress() would make.
Result<Bytes> record_from_stored(Bytes stored, compression::CompressionType compression,
                                 std::uint32_t uncompressed_len);

}  // namespace crivane::storage::detail

namespace crivane::storage {

template <class F>
auto AtomDatabase::as_write(F&& f) -> decltype(f()) {
  auto result = catch_allocation_failure(f);
  if (!has_uncommitted_records()) writer_lock_.release();
  return result;
}

}  // namespace crivane::storage
