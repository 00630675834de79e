/*
 * Runs detect_renames over a table of small plans and checks how it turns a create and a matching
 * delete into one update that carries a source path. Each case supplies the diff plus the
 * baseline, local, remote and hash maps that the matching reads, and the loop builds those inputs
 * afresh. Paired entries must leave their lists, the others must keep their order, and the total
 * must shrink by the size of the paired creates. A last test covers a total smaller than the
 * amount to subtract.
 */
#include "sync_engine/planning/renames.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tolvaren::sync_engine {
namespace {

const std::string T0 = "2024-05-01T10:00:00+00:00";
const std::string kLater = "2024-05-01T12:00:00+00:00";
// Parentheses matter: with braces this would be a two-character string rather than 64 times 'd'.
const std::string kDigest(64, 'd');

// Gives both sides the same size and time, as after a finished sync, so a case can match against
// either side. The remote hash stays unset unless with_remote_hash adds it.
db::FileMetadata row(const std::string& path, std::int64_t size = 100, const std::string& time = T0,
                     std::optional<std::string> hash = kDigest) {
  db::FileMetadata r;
  r.relative_path = path;
  r.local_size = size;
  r.remote_size = size;
  r.local_mod_time = time;
  r.remote_mod_time = time;
  r.local_hash = std::move(hash);
  r.synced_at = T0;
  return r;
}

// The size here belongs to the diff entry and may differ from the one in the maps. In the case
// with two renames, "b2" has 100 here but 200 in the local map, and it still pairs with the
// 200-byte baseline row "a2".
DiffEntry create(const std::string& path, Direction direction, std::uint64_t size = 100) {
  return {path,     std::nullopt, size, T0, direction == Direction::ToRemote ? std::optional(kDigest) : std::nullopt,
          direction};
}
// A ToRemote delete has size 0, so the old file's size has to come from its baseline row. That is
// why a delete without such a row can't pair.
DiffEntry del(const std::string& path, Direction direction) {
  return {path, std::nullopt, direction == Direction::ToLocal ? 100u : 0u, T0, std::nullopt, direction};
}

// On the resulting update, from is expected in source_path and to in relative_path.
struct Rename {
  std::string from;
  std::string to;
  Direction direction;
};

// Designated initializers must follow the declaration order, so a new field's position matters.
// Lists left out are empty and are still compared: a case without creates_left demands that every
// create was paired.
struct Case {
  std::string name{};
  std::vector<DiffEntry> creates{};
  std::vector<DiffEntry> deletes{};
  std::vector<db::FileMetadata> baseline{};
  std::vector<LocalFileEntry> local{};
  std::vector<std::pair<std::string, RemoteFile>> remote{};
  std::vector<std::pair<std::string, std::string>> hashes{};
  std::vector<Rename> renames{};
  std::vector<std::string> creates_left{};
  std::vector<std::string> deletes_left{};
  bool hash_mode = false;
  std::optional<std::string> check_path{};
  std::vector<std::string> on_disk{};  // files present below the local root
  // Set in the cases where remote digests decide. Without it, remote renames fall back to size and
  // time, even in hash mode.
  std::optional<std::string> hash_type{};
};

// The stored form is "type:digest". Comparison ignores case on both parts, as "md5:0a0a" has to
// match the remote entry {"MD5", "0A0A"}.
db::FileMetadata with_remote_hash(db::FileMetadata r, std::string typed) {
  r.remote_hash = std::move(typed);
  return r;
}

// Keeps the order, so comparing the results also checks that the unpaired entries weren't
// shuffled.
std::vector<std::string> paths(const std::vector<DiffEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.relative_path);
  return out;
}

TEST(Renames, Table) {
  const auto R = Direction::ToRemote;
  const auto L = Direction::ToLocal;
  // Cases without check_path pair creates with listed deletes. Times must agree closely: 2.9 s
  // apart locally or 1 s remotely already blocks a pair. Renames are expected in the order of the
  // creates, so "b2" comes before "b1". The scoped cases list no deletes, so the old path must be
  // a baseline row whose file is gone from disk. Two such rows, "a.txt" and "c.txt", are ambiguous
  // and give no rename. In hash mode the digest alone decides there, so a baseline size of 5 still
  // pairs with 100.
  const std::vector<Case> cases = {
      {.name = "local rename, same size and time",
       .creates = {create("b.txt", R)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", T0, 100}},
       .renames = {{"a.txt", "b.txt", R}}},
      {.name = "a new local file of that size within the 3 s window is not the old one",
       .creates = {create("b.txt", R)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", "2024-05-01T10:00:02.9+00:00", 100}},
       .creates_left = {"b.txt"},
       .deletes_left = {"a.txt"}},
      {.name = "a new remote file of that size within the 3 s window is not the old one",
       .creates = {create("b.txt", L)},
       .deletes = {del("a.txt", L)},
       .baseline = {row("a.txt")},
       .remote = {{"b.txt", {100, "2024-05-01T10:00:01+00:00", {}}}},
       .creates_left = {"b.txt"},
       .deletes_left = {"a.txt"}},
      {.name = "remote rename: the same digest pairs whatever the time",
       .creates = {create("b.txt", L)},
       .deletes = {del("a.txt", L)},
       .baseline = {with_remote_hash(row("a.txt"), "md5:0a0a")},
       .remote = {{"b.txt", {100, kLater, {{"MD5", "0A0A"}}}}},
       .renames = {{"a.txt", "b.txt", L}},
       .hash_type = "md5"},
      {.name = "remote rename: another digest never pairs, even at the same size and time",
       .creates = {create("b.txt", L)},
       .deletes = {del("a.txt", L)},
       .baseline = {with_remote_hash(row("a.txt"), "md5:0a0a")},
       .remote = {{"b.txt", {100, T0, {{"md5", "0b0b"}}}}},
       .creates_left = {"b.txt"},
       .deletes_left = {"a.txt"},
       .hash_type = "md5"},
      {.name = "hash mode: same content, new time",
       .creates = {create("b.txt", R)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", kLater, 100}},
       .hashes = {{"b.txt", kDigest}},
       .renames = {{"a.txt", "b.txt", R}},
       .hash_mode = true},
      {.name = "hash mode: other content",
       .creates = {create("b.txt", R)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", T0, 100}},
       .hashes = {{"b.txt", std::string(64, 'e')}},
       .creates_left = {"b.txt"},
       .deletes_left = {"a.txt"},
       .hash_mode = true},
      {.name = "remote rename in hash mode: size and time decide",
       .creates = {create("new/b.txt", L)},
       .deletes = {del("a.txt", L)},
       .baseline = {row("a.txt")},
       .remote = {{"new/b.txt", {100, T0, {}}}},
       .renames = {{"a.txt", "new/b.txt", L}},
       .hash_mode = true},
      {.name = "size changed during the rename",
       .creates = {create("b.txt", R, 101)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", T0, 101}},
       .creates_left = {"b.txt"},
       .deletes_left = {"a.txt"}},
      {.name = "of two deletes of that size, the one whose time matches",
       .creates = {create("b.txt", R)},
       .deletes = {del("a1.txt", R), del("a2.txt", R)},
       .baseline = {row("a1.txt", 100, kLater), row("a2.txt")},
       .local = {{"b.txt", T0, 100}},
       .renames = {{"a2.txt", "b.txt", R}},
       .deletes_left = {"a1.txt"}},
      {.name = "remote renames of one size pair in order, each delete once",
       .creates = {create("n1", L), create("n2", L), create("n3", L)},
       .deletes = {del("o1", L), del("o2", L)},
       .baseline = {row("o1"), row("o2")},
       .remote = {{"n1", {100, T0, {}}}, {"n2", {100, T0, {}}}, {"n3", {100, T0, {}}}},
       .renames = {{"o1", "n1", L}, {"o2", "n2", L}},
       .creates_left = {"n3"}},
      {.name = "two copies of one deleted file: the first create wins",
       .creates = {create("c1.txt", R), create("c2.txt", R)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"c1.txt", T0, 100}, {"c2.txt", T0, 100}},
       .renames = {{"a.txt", "c1.txt", R}},
       .creates_left = {"c2.txt"}},
      {.name = "different directions never pair",
       .creates = {create("b.txt", R)},
       .deletes = {del("a.txt", L)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", T0, 100}},
       .remote = {{"b.txt", {100, T0, {}}}},
       .creates_left = {"b.txt"},
       .deletes_left = {"a.txt"}},
      {.name = "a delete without baseline never pairs",
       .creates = {create("b.txt", R)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("other.txt")},
       .local = {{"b.txt", T0, 100}},
       .creates_left = {"b.txt"},
       .deletes_left = {"a.txt"}},
      {.name = "the same path never pairs with itself",
       .creates = {create("a.txt", R)},
       .deletes = {del("a.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"a.txt", T0, 100}},
       .creates_left = {"a.txt"},
       .deletes_left = {"a.txt"}},
      {.name = "two renames keep the rest in order",
       .creates = {create("x", R), create("b2", R), create("y", R), create("b1", R)},
       .deletes = {del("a1", R), del("z", R), del("a2", R)},
       .baseline = {row("a1", 100), row("a2", 200)},
       .local = {{"b1", T0, 100}, {"b2", T0, 200}, {"x", T0, 7}, {"y", T0, 8}},
       .renames = {{"a2", "b2", R}, {"a1", "b1", R}},
       .creates_left = {"x", "y"},
       .deletes_left = {"z"}},
      {.name = "scoped: one candidate gone from disk",
       .creates = {create("b.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", T0, 100}},
       .renames = {{"a.txt", "b.txt", R}},
       .check_path = "/b.txt/",
       .on_disk = {"b.txt"}},
      {.name = "scoped: the old file still exists",
       .creates = {create("b.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"b.txt", T0, 100}},
       .creates_left = {"b.txt"},
       .check_path = "b.txt",
       .on_disk = {"a.txt", "b.txt"}},
      {.name = "scoped: two identical candidates",
       .creates = {create("b.txt", R)},
       .baseline = {row("a.txt"), row("c.txt")},
       .local = {{"b.txt", T0, 100}},
       .creates_left = {"b.txt"},
       .check_path = "b.txt",
       .on_disk = {"b.txt"}},
      {.name = "scoped: hash mode compares digests only",
       .creates = {create("b.txt", R)},
       .baseline = {row("a.txt", 5, kLater)},
       .local = {{"b.txt", T0, 100}},
       .hashes = {{"b.txt", kDigest}},
       .renames = {{"a.txt", "b.txt", R}},
       .hash_mode = true,
       .check_path = "b.txt",
       .on_disk = {"b.txt"}},
      {.name = "scoped: the create must be the scope itself",
       .creates = {create("docs/b.txt", R)},
       .baseline = {row("a.txt")},
       .local = {{"docs/b.txt", T0, 100}},
       .creates_left = {"docs/b.txt"},
       .check_path = "docs",
       .on_disk = {"docs/b.txt"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // One byte is written although the maps say 100, so only the presence of a file can matter.
    // The directory is new for each case, which keeps an earlier case's files from hiding a
    // missing one.
    for (const auto& file : c.on_disk) testing::write_file(dir / file, "x");
    BaselineMap baseline;
    for (const auto& r : c.baseline) baseline[r.relative_path] = r;
    LocalMap local;
    for (const auto& e : c.local) local[e.relative_path] = e;
    RemoteMap remote(c.remote.begin(), c.remote.end());
    LocalHashMap hashes(c.hashes.begin(), c.hashes.end());
    const RenameInputs in{baseline, local, remote, hashes, dir.path(), c.hash_mode, c.check_path, c.hash_type};

    DiffResult result;
    result.creates = c.creates;
    result.deletes = c.deletes;
    // An update that existed before must stay first, with the renames appended after it. Its size
    // of 1 is the extra 1 in the total below.
    result.updates = {{"kept-update", std::nullopt, 1, T0, std::nullopt, Direction::ToRemote}};
    std::uint64_t created = 0;
    for (const auto& e : c.creates) created += e.size;
    result.total_size = created + 1;

    detect_renames(in, result);

    // Stops here on a wrong count, since the loop below indexes updates by position.
    ASSERT_EQ(result.updates.size(), 1 + c.renames.size());
    EXPECT_EQ(result.updates[0].relative_path, "kept-update");
    std::uint64_t renamed = 0;
    for (std::size_t i = 0; i < c.renames.size(); ++i) {
      const DiffEntry& got = result.updates[1 + i];
      EXPECT_EQ(got.source_path, c.renames[i].from);
      EXPECT_EQ(got.relative_path, c.renames[i].to);
      EXPECT_EQ(got.direction, c.renames[i].direction);
      // Looks in the case's own list because the paired create has been removed from
      // result.creates. The update must keep that entry's size, time and hash.
      const auto original = std::find_if(c.creates.begin(), c.creates.end(),
                                         [&](const DiffEntry& e) { return e.relative_path == got.relative_path; });
      ASSERT_NE(original, c.creates.end());
      EXPECT_EQ(got.size, original->size);
      EXPECT_EQ(got.mod_time, original->mod_time);
      EXPECT_EQ(got.hash, original->hash);
      renamed += got.size;
    }
    EXPECT_EQ(paths(result.creates), c.creates_left);
    EXPECT_EQ(paths(result.deletes), c.deletes_left);
    // With four creates of 100 and two renames, the total starts at 401 and must end at 201.
    EXPECT_EQ(result.total_size, created + 1 - renamed);
  }
}

// The rename takes 100 off a total of 10. The total is unsigned, so a plain subtraction would wrap
// to a huge number; the expected result is 0.
TEST(Renames, TotalSizeNeverDropsBelowZero) {
  BaselineMap baseline{{"a", row("a")}};
  LocalMap local{{"b", {"b", T0, 100}}};
  RemoteMap remote;
  LocalHashMap hashes;
  DiffResult result;
  result.creates = {create("b", Direction::ToRemote)};
  result.deletes = {del("a", Direction::ToRemote)};
  result.total_size = 10;
  detect_renames({baseline, local, remote, hashes, "/nonexistent", false, std::nullopt}, result);
  EXPECT_EQ(result.updates.size(), 1u);
  EXPECT_EQ(result.total_size, 0u);
}

}  // namespace
}  // namespace tolvaren::sync_engine
