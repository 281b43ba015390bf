// AtomDatabase as the file's one writer: becoming the writer and letting go,
// the check of the committed state, the cut of an uncommitted tail, and the
// commit.
//
// The writer's lock spans a transaction, not a handle's life: taken at the
// first write after a commit, let go once a flush has committed everything
// this handle appended. So a handle kept after its last commit keeps no one
// out; its next write finds whether another handle committed meanwhile.
#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>

#include "crivane/storage/database.hpp"
#include "crivane/storage/header.hpp"
#include "database_io.hpp"

namespace crivane::storage {
namespace {

using header::HeaderSlot;

Error another_writer(const std::filesystem::path& path) {
  return Error::io(fmt::format(
      "Another handle is writing the database at '{}' (in this process or another): it holds "
      "records it has not committed yet, and one handle writes a database at a time. Nothing was "
      "written; try again once that handle has flushed or is gone. Reading needs no lock.",
      path.native()));
}

Error inherited_records(const std::filesystem::path& path, std::uint64_t count) {
  return Error::io(fmt::format(
      "This handle holds {} uncommitted records that were appended in another process (the one "
      "it was inherited from, by fork); it cannot commit them or write after them, as that "
      "process's handle may be gone and another writer may have used their place. Nothing was "
      "written; open the database at '{}' again to write.",
      count, path.native()));
}

}  // namespace

namespace detail {

Result<FileLock> lock_for_writing(const File& file, const std::filesystem::path& path) {
  // Where the file system keeps no locks, the lock keeps no one out; the
  // check of the committed state still guards every cut and commit.
  CRIVANE_ASSIGN_OR_RETURN(std::optional<FileLock> lock, FileLock::try_lock(file));
  if (!lock) return unexpected(another_writer(path));
  return std::move(*lock);
}

}  // namespace detail

void AtomDatabase::take_commit(const HeaderSlot& slot) {
  committed_ = slot;
  committed_end_ = detail::committed_end_of(slot);
  schema_blob_ = {0, 0};
  index_blob_ = {0, 0};
  if (detail::names_schema(slot)) {
    schema_blob_ = {slot.schema_offset, slot.schema_offset + slot.schema_len};
  }
  if (detail::names_index(slot)) {
    index_blob_ = {slot.index_offset, slot.index_offset + slot.index_len};
  }
}

Result<File*> AtomDatabase::become_writer() {
  if (writer_lock_.held()) return &file_;
  const std::uint64_t here = this_process();
  if (has_uncommitted_records() && appended_process_ != here) {
    return unexpected(inherited_records(path_, len() - committed_.record_count));
  }
  if (own_file_process_ != here) {
    // Opening made a read-only description, and a fork child shares its
    // parent's, whose file position the parent moves. Reopened through the
    // open file, never by looking the path up again.
    CRIVANE_ASSIGN_OR_RETURN(File own, file_.reopen_read_write());
    file_ = std::move(own);
    own_file_process_ = here;
  }
  CRIVANE_ASSIGN_OR_RETURN(FileLock lock, detail::lock_for_writing(file_, path_));
  // Refused here, `lock` goes with the error.
  CRIVANE_TRY(check_committed_state(file_));
  // Under the lock, bytes past what this database knows were appended by a
  // writer that is gone and never committed them. A mapped open never cuts:
  // its mapping would lose the pages under it.
  if (!data_mmap_) {
    CRIVANE_ASSIGN_OR_RETURN(const std::uint64_t len, file_length(file_));
    has_uncommitted_tail_ = len > records_end_;
  }
  writer_lock_ = std::move(lock);
  return &file_;
}

Result<void> AtomDatabase::check_committed_state(File& file) {
  CRIVANE_ASSIGN_OR_RETURN(const HeaderSlot now, header::read_best_header(file));
  if (attempted_ && now == *attempted_) {
    // This database's own commit, whose header write reported a failure
    // but reached the disk: it is what a reopen finds, so it stands.
    take_commit(now);
    records_end_ = std::max(records_end_, committed_end_);
  }
  attempted_.reset();
  if (now != committed_) {
    return unexpected(Error::io(fmt::format(
        "The database at '{}' was committed by another handle since this one opened it or "
        "last committed; writing now would cut or hide those records. Nothing was written; open "
        "the database again to write.",
        path_.native())));
  }
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return unexpected(Error::io_errno(errno));
  if (st.st_nlink == 0) {
    return unexpected(Error::io(fmt::format(
        "The database file at '{}' was removed or replaced since this handle opened it; what it "
        "writes would reach no one. Nothing was written; open the database again to write.",
        path_.native())));
  }
  return {};
}

Result<void> AtomDatabase::flush() {
  return as_write([&]() -> Result<void> {
    if (index_.is_mapped()) return unexpected(Error::invalid_data(detail::kMappedIndexFlush));
    // A slot at the largest generation cannot be outranked: a commit written
    // now would lose to it at the next open and its records would vanish.
    auto refuse_last_generation = [&]() -> Result<void> {
      constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();
      if (committed_.generation != kMaxGeneration) return {};
      return unexpected(Error::invalid_data(fmt::format(
          "Cannot flush: the commit generation is already {}, the largest a header slot holds",
          kMaxGeneration)));
    };
    CRIVANE_TRY(refuse_last_generation());
    CRIVANE_TRY(cut_uncommitted_tail());
    CRIVANE_TRY(check_entries_to_commit());
    const auto& entries = index_.owned()->entries;

    const Bytes index_blob = index::encode_index(entries);
    std::optional<Bytes> schema_blob;
    if (schema_lock_) {
      CRIVANE_ASSIGN_OR_RETURN(schema_blob, schema::encode_schema_lock(*schema_lock_));
    }

    CRIVANE_ASSIGN_OR_RETURN(File* const out, become_writer());
    HeaderSlot slot;
    slot.compression = compression_;
    slot.record_count = entries.size();
    slot.record_format = record_format_;
    CRIVANE_ASSIGN_OR_RETURN(const std::uint64_t schema_offset, seek_end(*out));
    if (schema_blob) {
      CRIVANE_TRY(write_all(*out, *schema_blob));
      slot.schema_offset = schema_offset;
      slot.schema_len = schema_blob->size();
    }
    CRIVANE_ASSIGN_OR_RETURN(slot.index_offset, seek_end(*out));
    CRIVANE_TRY(write_all(*out, index_blob));
    slot.index_len = index_blob.size();
    // Records and blobs must be on disk before a header names them.
    CRIVANE_TRY(fdatasync(*out));

    // The lock keeps other writers out; where the file system keeps no
    // locks, this is what stops a header naming this index over a commit
    // made elsewhere meanwhile.
    CRIVANE_TRY(check_committed_state(*out));
    CRIVANE_TRY(refuse_last_generation());
    slot.generation = committed_.generation + 1;
    // Alternate slots, so a torn write leaves the previous commit in the other.
    CRIVANE_TRY(seek(*out, (slot.generation % 2) * header::kSlotSize));
    const header::SlotBytes slot_bytes = header::encode_header_slot(slot);
    attempted_ = slot;
    CRIVANE_TRY(write_all(*out, slot_bytes));
    CRIVANE_TRY(fsync(*out));
    attempted_.reset();

    take_commit(slot);
    records_end_ = committed_end_;
    has_uncommitted_tail_ = false;
    return {};
  });
}

Result<void> AtomDatabase::truncate_uncommitted_tail_if_needed() {
  return as_write([&] { return cut_uncommitted_tail(); });
}

Result<void> AtomDatabase::cut_uncommitted_tail() {
  CRIVANE_ASSIGN_OR_RETURN(File* const out, become_writer());
  if (!has_uncommitted_tail_) return {};
  CRIVANE_ASSIGN_OR_RETURN(const std::uint64_t len, file_length(*out));
  if (len > records_end_) {
    CRIVANE_TRY(truncate(*out, records_end_));
    CRIVANE_TRY(fsync(*out));
  }
  has_uncommitted_tail_ = false;
  return {};
}

}  // namespace crivane::storage
