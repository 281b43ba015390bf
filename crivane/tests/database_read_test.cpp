// Reading records: by index, in parallel, through the mapping or the file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crivane/record/view.hpp"
#include "crivane/storage/database.hpp"
#include "support/db_files.hpp"
#include "support/expect.hpp"
#include "support/le_bytes.hpp"
#include "support/temp_dir.hpp"

namespace crivane::storage {
namespace {

using atom::Molecule;
using compression::CompressionType;
using crivane::testing::fails_with;
using crivane::testing::overwrite;
using crivane::testing::read_slot;
using crivane::testing::record_of;
using crivane::testing::seeded_molecule;
using crivane::testing::succeeds;
using crivane::testing::TempDir;
using crivane::testing::to_vec;
using header::kDataStart;
using Records = std::vector<std::vector<std::uint8_t>>;
using Indices = std::vector<std::size_t>;
using crivane::testing::open_db;

// Each codec test runs under no compression, LZ4, and Zstd at level 5.
const CompressionType kCodecs[] = {CompressionType::None(), CompressionType::Lz4(),
                                   CompressionType::Zstd(5)};

// Molecule i has 2i+1 atoms, so the five hold 1, 3, 5, 7 and 9 atoms. That is why index 3 reports
// 7 atoms and indices {4, 1} report {9, 3}.
std::vector<Molecule> five_molecules() {
  std::vector<Molecule> ms;
  for (std::size_t i = 0; i < 5; ++i) ms.push_back(seeded_molecule(10 + i, 2 * i + 1));
  return ms;
}

// A committed file of five_molecules() under codec `c`.
void make_committed(const std::filesystem::path& path, CompressionType c) {
  // The flush commits the records and index before any test reopens the file.
  auto db = AtomDatabase::create_with_format(path, c);
  ASSERT_TRUE(succeeds(db));
  ASSERT_TRUE(succeeds(db->add_molecules(five_molecules())));
  ASSERT_TRUE(succeeds(db->flush()));
}

Records records(const Result<std::vector<Bytes>>& r) {
  Records out;
  // A failed read is reported here and gives an empty list, so a failing call fails the test even
  // where an empty list is expected.
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return out;
  }
  for (const Bytes& b : *r) out.push_back(to_vec(b));
  return out;
}

TEST(ReadTest, RecordsByIndexInRequestOrder) {
  const auto ms = five_molecules();
  for (const CompressionType c : kCodecs) {
    TempDir dir;
    make_committed(dir.file("db"), c);
    for (const bool mmap : {false, true}) {
      SCOPED_TRACE(std::to_string(c.codec_code()) + (mmap ? " mapped" : " file"));
      AtomDatabase db = open_db(dir.file("db"), mmap);
      // Indices may repeat and come in any order; each one is answered in its place.
      EXPECT_EQ(records(db.get_raw_bytes(Indices{2, 0, 2})),
                (Records{record_of(ms[2], 2), record_of(ms[0], 2), record_of(ms[2], 2)}));
      auto both = db.read_decompress_parallel(Indices{4, 1});
      ASSERT_TRUE(succeeds(both));
      EXPECT_EQ(to_vec(both->records[0]), record_of(ms[4], 2));
      EXPECT_EQ(to_vec(both->records[1]), record_of(ms[1], 2));
      // n_atoms follows the request order: 9 atoms for molecule 4, then 3 for molecule 1.
      EXPECT_EQ(both->n_atoms, (std::vector<std::uint32_t>{9, 3}));
      EXPECT_TRUE(records(db.get_raw_bytes(Indices{})).empty());

      EXPECT_EQ(db.num_atoms(3), 7u);
      EXPECT_EQ(db.uncompressed_size(3), record_of(ms[3], 2).size());
      // Index 5 is one past the last of the five records, so these lookups give no value instead
      // of an error.
      EXPECT_FALSE(db.num_atoms(5).has_value());
      EXPECT_FALSE(db.uncompressed_size(5).has_value());
      const auto entry = db.index_entry(3);
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(std::uint32_t{entry->n_atoms}, 7u);
      EXPECT_EQ(std::uint32_t{entry->uncompressed_len}, record_of(ms[3], 2).size());
      EXPECT_FALSE(db.index_entry(5).has_value());
    }
  }
}

TEST(ReadTest, AnIndexPastTheEndFailsTheWholeCall) {
  TempDir dir;
  make_committed(dir.file("db"), CompressionType::Lz4());
  for (const bool mmap : {false, true}) {
    AtomDatabase db = open_db(dir.file("db"), mmap);
    // Index 0 is valid, yet the whole call fails. With two bad indices, the first one, 99, is the
    // one named.
    EXPECT_TRUE(fails_with(db.get_raw_bytes(Indices{0, 99}), "Index 99 out of bounds"));
    EXPECT_TRUE(fails_with(db.get_raw_bytes(Indices{99, 100}), "Index 99 out of bounds"));
    EXPECT_TRUE(fails_with(db.read_decompress_parallel(Indices{1, 5}), "Index 5 out of bounds"));
  }
}

TEST(ReadTest, AppendedRecordsReadBeforeAnyFlush) {
  for (const CompressionType c : kCodecs) {
    SCOPED_TRACE(static_cast<int>(c.codec_code()));
    TempDir dir;
    auto db = AtomDatabase::create_with_format(dir.file("db"), c);
    ASSERT_TRUE(succeeds(db));
    const Molecule m = seeded_molecule(3, 6);
    ASSERT_TRUE(succeeds(db->add_molecule(m)));
    // Records that were added but not flushed can already be read through the same handle.
    EXPECT_EQ(records(db->get_raw_bytes(Indices{0})), Records{record_of(m, 2)});
  }
}

TEST(ReadTest, SharedBytesSpanTheStoredRecordAndOutliveTheDatabase) {
  const auto ms = five_molecules();
  TempDir dir;
  make_committed(dir.file("db"), CompressionType::None());
  std::vector<SharedMmapBytes> shares;
  {
    AtomDatabase db = open_db(dir.file("db"), true);
    // Uncompressed records lie back to back from kDataStart. Record i therefore starts at
    // kDataStart plus the lengths of records 0 to i-1, and the loop adds each length after
    // checking.
    std::uint64_t offset = kDataStart;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      const auto share = db.get_shared_mmap_bytes(i);
      ASSERT_TRUE(share.has_value());
      const std::size_t len = record_of(ms[i], 2).size();
      EXPECT_EQ(share->start(), offset);
      EXPECT_EQ(share->end(), offset + len);
      const auto slice = db.get_compressed_slice(i);
      ASSERT_TRUE(slice.has_value());
      // The slice and the share point at the same mapped bytes, not at separate buffers.
      EXPECT_EQ(slice->data(), share->as_slice().data());
      EXPECT_EQ(slice->size(), len);
      offset += len;
      shares.push_back(*share);
    }
    EXPECT_FALSE(db.get_shared_mmap_bytes(ms.size()).has_value());
    EXPECT_FALSE(db.get_compressed_slice(ms.size()).has_value());
  }
  // The database is closed by now, yet the kept shares still read each record's bytes.
  for (std::size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(to_vec(shares[i].as_slice()), record_of(ms[i], 2));
  }
}

TEST(ReadTest, SlicesOfACompressedDatabaseHoldTheStoredBytes) {
  TempDir dir;
  make_committed(dir.file("db"), CompressionType::Zstd(5));
  AtomDatabase db = open_db(dir.file("db"), true);
  const auto slice = db.get_compressed_slice(4);
  ASSERT_TRUE(slice.has_value());
  // The slice holds the stored Zstd bytes, so turning it back into the record needs the codec and
  // the uncompressed size.
  auto record = compression::decompress(*slice, db.compression(), db.uncompressed_size(4));
  ASSERT_TRUE(succeeds(record));
  EXPECT_EQ(to_vec(*record), record_of(five_molecules()[4], 2));
}

TEST(ReadTest, NoSlicesWithoutAMapping) {
  TempDir dir;
  make_committed(dir.file("db"), CompressionType::None());
  AtomDatabase db = open_db(dir.file("db"), false);
  // The loop runs up to len() inclusive, so the index one past the end is checked too.
  for (std::size_t i = 0; i <= db.len(); ++i) {
    EXPECT_FALSE(db.get_compressed_slice(i).has_value());
    EXPECT_FALSE(db.get_shared_mmap_bytes(i).has_value());
  }
}

// Record bytes through the data mapping: in place without a codec, in a
// buffer of their own with one, and never through the file.
TEST(ReadTest, RecordBytesThroughTheMapping) {
  enum class Gives { InPlace, Decompressed, Missing, CodecError };
  struct Case {
    const char* name;
    CompressionType codec;
    bool mmap;
    std::size_t index;
    Gives gives;
    const char* missing = "";
  };
  const Case cases[] = {
      {"none, mapped", CompressionType::None(), true, 3, Gives::InPlace},
      {"lz4, mapped", CompressionType::Lz4(), true, 3, Gives::Decompressed},
      {"zstd, mapped", CompressionType::Zstd(5), true, 3, Gives::Decompressed},
      {"none, file", CompressionType::None(), false, 3, Gives::Missing,
       "Missing mmap bytes for molecule 3"},
      {"lz4, file", CompressionType::Lz4(), false, 3, Gives::Missing,
       "Missing compressed bytes for molecule 3"},
      {"none, past the end", CompressionType::None(), true, 5, Gives::Missing,
       "Missing mmap bytes for molecule 5"},
      {"zstd, past the end", CompressionType::Zstd(5), true, 5, Gives::Missing,
       "Missing compressed bytes for molecule 5"},
      {"lz4, damaged", CompressionType::Lz4(), true, 3, Gives::CodecError},
      {"zstd, damaged", CompressionType::Zstd(5), true, 3, Gives::CodecError},
  };
  const auto expected = record_of(five_molecules()[3], 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("db");
    make_committed(path, c.codec);
    if (c.gives == Gives::CodecError) {
      // The record's stored offset is found through a file-read open. Its first eight bytes are
      // then set to 0xFF so that LZ4 or Zstd rejects them.
      const std::uint64_t offset = open_db(path, false).index_entry(3)->offset;
      overwrite(path, offset, std::vector<std::uint8_t>(8, 0xFF));
    }
    // This share is kept past the database's scope to show that mapped bytes outlive the handle.
    std::optional<SharedRecordBytes> kept;
    {
      AtomDatabase db = open_db(path, c.mmap);
      EXPECT_EQ(db.reads_through_mapping(), c.mmap);
      auto record = db.record_bytes(c.index);
      auto shared = db.shared_record_bytes(c.index);
      switch (c.gives) {
        case Gives::InPlace:
        case Gives::Decompressed: {
          ASSERT_TRUE(succeeds(record));
          ASSERT_TRUE(succeeds(shared));
          EXPECT_EQ(to_vec(record->span()), expected);
          EXPECT_EQ(to_vec(shared->span()), expected);
          const bool in_place = c.gives == Gives::InPlace;
          EXPECT_EQ(record->is_borrowed(), in_place);
          EXPECT_EQ(shared->is_shared(), in_place);
          if (in_place) {
            // In place means the record and the share point at the stored bytes themselves.
            const ByteSpan stored = *db.get_compressed_slice(c.index);
            EXPECT_EQ(record->span().data(), stored.data());
            EXPECT_EQ(shared->span().data(), stored.data());
          }
          kept.emplace(std::move(shared).value());
          break;
        }
        case Gives::Missing:
          EXPECT_TRUE(fails_with(record, c.missing));
          EXPECT_TRUE(fails_with(shared, c.missing));
          break;
        case Gives::CodecError: {
          // The error the parallel reader gives for the same bytes.
          const auto raw = db.get_raw_bytes(Indices{c.index});
          ASSERT_FALSE(raw.has_value());
          EXPECT_EQ(raw.error().kind(), Error::Kind::Compression);
          ASSERT_FALSE(record.has_value());
          ASSERT_FALSE(shared.has_value());
          // Both accessors must fail with the same error value that get_raw_bytes gives for the
          // damaged bytes.
          EXPECT_EQ(record.error(), raw.error());
          EXPECT_EQ(shared.error(), raw.error());
          break;
        }
      }
    }
    // The database is gone; a share of its mapping still reads.
    if (kept) {
      EXPECT_EQ(to_vec(kept->span()), expected);
    }
  }
}

// Records appended after a mapped open of a file without a committed index
// lie outside the mapping: readers take the file.
TEST(ReadTest, RecordsAppendedAfterAMappedOpenAreNotReadThroughTheMapping) {
  TempDir dir;
  const auto path = dir.file("db");
  (void)crivane::testing::create_db(path);
  // create_db left the file without a committed index, so this mapped open covers no record bytes.
  AtomDatabase db = open_db(path, true);
  const Molecule m = seeded_molecule(2, 5);
  ASSERT_TRUE(succeeds(db.add_molecule(m)));
  // After the append, the handle stops reading through the mapping, and get_raw_bytes reads the
  // file instead.
  EXPECT_FALSE(db.reads_through_mapping());
  EXPECT_TRUE(fails_with(db.record_bytes(0), "Missing mmap bytes for molecule 0"));
  EXPECT_TRUE(fails_with(db.shared_record_bytes(0), "Missing mmap bytes for molecule 0"));
  EXPECT_EQ(records(db.get_raw_bytes(Indices{0})), Records{record_of(m, 2)});
}

TEST(ReadTest, SchemaInfo) {
  TempDir dir;
  auto db = AtomDatabase::create_with_format(dir.file("db"), CompressionType::None());
  ASSERT_TRUE(succeeds(db));
  // There is no schema before the first record is added.
  EXPECT_FALSE(db->schema_info().has_value());

  Molecule m = seeded_molecule(1, 2);
  m.atom_properties["q"] = types::PropertyValue(std::vector<double>{0.5, -0.5});
  m.properties["a"] = types::PropertyValue(std::string("text"));
  ASSERT_TRUE(succeeds(db->add_molecule(m)));
  const DatabaseSchema expected{{{"energy", 8, 8, false, 0, 0},
                                 {"forces", 12, 12, true, 0, 4},
                                 {"q", 8, 8, true, 1, 3},
                                 {"a", 0, 0, false, 2, 2},
                                 {"seed", 8, 8, false, 2, 1}},
                                4};
  EXPECT_EQ(db->schema_info(), expected);
}

// Entries that point where the file has no bytes (a damaged index): read
// through the file they fail as short reads, and they are never read from
// beyond the mapping.
TEST(ReadTest, EntriesPastTheFileEnd) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint32_t compressed_len;
  };
  // Three damaged entries. One has a length running far past the end from kDataStart. One has an
  // offset at 2^40. One has an offset four below 2^64, whose end, once 10 is added, wraps past
  // 2^64.
  const Case cases[] = {
      {"length past the end", kDataStart, 0xFFFFFF00},
      {"offset past the end", 1ull << 40, 10},
      {"range past 2^64", std::numeric_limits<std::uint64_t>::max() - 4, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.file("db");
    make_committed(path, CompressionType::None());
    // Entry 1 of the committed index blob: offset, then compressed_len.
    const std::uint64_t entry1 = read_slot(path, 1)->index_offset + 8 + 20;
    overwrite(path, entry1,
              crivane::testing::LeBytes().i64(c.offset).u32(c.compressed_len).bytes());
    for (const bool mmap : {false, true}) {
      SCOPED_TRACE(mmap);
      AtomDatabase db = open_db(path, mmap);
      // Index 0 is intact, but the damaged entry 1 fails the whole call with the short-read error
      // in both modes.
      auto r = db.get_raw_bytes(Indices{0, 1});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::io("failed to fill whole buffer"));
      // The mapped accessors return nothing for the damaged entry, whether or not a mapping
      // exists.
      EXPECT_FALSE(db.get_shared_mmap_bytes(1).has_value());
      EXPECT_FALSE(db.get_compressed_slice(1).has_value());
      EXPECT_TRUE(fails_with(db.record_bytes(1), "Missing mmap bytes for molecule 1"));
      EXPECT_TRUE(fails_with(db.shared_record_bytes(1), "Missing mmap bytes for molecule 1"));
      // Entry 2 is untouched and still reads, so the damage stays confined to entry 1.
      EXPECT_EQ(records(db.get_raw_bytes(Indices{2})), Records{record_of(five_molecules()[2], 2)});
    }
  }
}

// A damaged entry just past the committed end, which another writer's
// append fills and a cut empties again while it is read: the read takes the
// file length that the entry was judged by, so it never returns those bytes.
TEST(ReadTest, AnEntryPastTheEndIsNeverReadWhileTheFileGrowsToMeetIt) {
  TempDir dir;
  const auto path = dir.file("db");
  make_committed(path, CompressionType::None());
  // end is the length of the committed file, and the damaged entry will point exactly there.
  const std::uint64_t end = crivane::testing::length_of_file(path);
  const std::vector<std::uint8_t> record = record_of(five_molecules()[0], 2);
  const auto len = static_cast<std::uint32_t>(record.size());
  const std::uint64_t entry1 = read_slot(path, 1)->index_offset + 8 + 20;
  // Entry 1 now claims a record as long as record 0, starting at end, where the file has no bytes.
  // The u32 after the length gets the same value.
  overwrite(path, entry1, crivane::testing::LeBytes().i64(end).u32(len).u32(len).bytes());

  for (const bool mmap : {false, true}) {
    SCOPED_TRACE(mmap);
    AtomDatabase db = open_db(path, mmap);
    std::atomic<bool> stop{false};
    // A second writer keeps writing a whole record at end and cutting the file back to end. The
    // bytes the entry names therefore keep appearing and vanishing during the reads.
    std::thread other([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      while (!stop.load()) {
        ASSERT_EQ(::pwrite(fd, record.data(), record.size(), static_cast<off_t>(end)),
                  static_cast<ssize_t>(record.size()));
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(end)), 0);
      }
      ::close(fd);
    });
    int read = 0;
    // The loop makes up to 20000 attempts through both readers and stops at the first read that
    // succeeds.
    for (int k = 0; k < 20000 && read == 0; ++k) {
      if (db.get_raw_bytes(Indices{1}).has_value()) ++read;
      if (db.read_decompress_parallel(Indices{1}).has_value()) ++read;
    }
    stop = true;
    other.join();
    // A single success would mean that bytes beyond the length the entry was judged against had
    // been returned.
    EXPECT_EQ(read, 0);
  }
}

// A view of a record is checked against the atom count of its index entry,
// which readers take on trust.
TEST(ReadTest, ViewsAgreeWithTheirIndexEntrysAtomCount) {
  TempDir dir;
  const auto path = dir.file("db");
  make_committed(path, CompressionType::None());
  // Entry 1 (3 atoms) claims 4: its atom count is 16 bytes into it.
  overwrite(path, read_slot(path, 1)->index_offset + 8 + 20 + 16,
            crivane::testing::LeBytes().u32(4).bytes());
  const AtomDatabase db = open_db(path, false);
  // The context comes from the database as it was opened. Every view below is built from raw bytes
  // read through the file.
  const soa::SoaContext context = soa::SoaContext::from_database(db).value();
  auto view = [&](std::size_t i) {
    auto raw = db.get_raw_bytes(Indices{i});
    return soa::SoaMoleculeView::from_bytes(std::move(raw.value().front()), context).value();
  };

  // Record 1 really holds 3 atoms, so the tampered count of 4 is caught.
  EXPECT_TRUE(fails_with(
      view(1).check_index_atoms(db, 1),
      "Record 1 holds 3 atoms, but its index entry says 4; the database's index is damaged"));
  EXPECT_TRUE(succeeds(view(2).check_index_atoms(db, 2)));
  // The check compares against the entry of the index it is given, not the record's own. So record
  // 2's 5 atoms, checked against entry 1's count of 4, fail.
  EXPECT_TRUE(fails_with(
      view(2).check_index_atoms(db, 1),
      "Record 1 holds 5 atoms, but its index entry says 4; the database's index is damaged"));
  // An index past the five records fails before any atom count is compared.
  EXPECT_TRUE(fails_with(view(2).check_index_atoms(db, 5), "Index 5 out of bounds"));
}

}  // namespace
}  // namespace crivane::storage
