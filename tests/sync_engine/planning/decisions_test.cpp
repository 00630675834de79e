/*
 * Runs the decision passes on hand-built states of a baseline row, a remote file and a local file,
 * and checks which creates, updates, deletes or conflicts come out. One table of single-path cases
 * serves two tests: the first compares the plain maps' result with the entry a case expects, the
 * second uses that plain result as the reference for the compact tables and the one-pass route. A
 * larger generated set also checks the order of entries, which one path can't show. Smaller tests
 * cover an empty stored time, conflict resolution, the check-path rule and the size sum.
 */
#include "sync_engine/planning/decisions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

namespace tolvaren::sync_engine {
namespace {

// The table cases all use this one path, as map key and as the path of the expected entry. It lies
// under "docs", which the check-path cases rely on.
const std::string kPath = "docs/a.txt";
// T0 is the time that rows and files share by default. The next two sit on either side of the
// tolerance: a remote time 2 s from the stored one still counts as unchanged, 3 s counts as
// changed.
const std::string T0 = "2024-05-01T10:00:00+00:00";
const std::string T0_2s = "2024-05-01T10:00:02+00:00";
const std::string T0_3s = "2024-05-01T10:00:03+00:00";
// One hour and half a second after T0. The fraction matters: a case with a remote time of
// 11:00:00.4 must lose to this one by a tenth of a second.
const std::string kLater = "2024-05-01T11:00:00.5+00:00";
// Both digests are 64 hex digits, so digest_from_hex can read them. They are made of letters, so
// that upper-casing a stored digest really changes its text.
const std::string kDigest(64, 'd');
const std::string kOtherDigest(64, 'e');

// Builds a row the passes trust, with the same size, time and digest that remote() and local()
// give by default. A case passes `change` to spoil one field. No remote hash is stored, so cases
// that need one must set it.
db::FileMetadata synced(std::function<void(db::FileMetadata&)> change = {}) {
  db::FileMetadata row;
  row.id = "row-1";
  row.sync_pair_id = "pair-1";
  row.relative_path = kPath;
  row.local_size = 100;
  row.remote_size = 100;
  row.local_mod_time = T0;
  row.remote_mod_time = T0;
  row.local_hash = kDigest;
  // A trusted row needs a non-blank synced_at as well as the status below. Cases that reset or
  // blank either of them get a copy back where this row would give a delete.
  row.synced_at = "2024-05-01T10:00:05+00:00";
  row.status = "synced";
  // Runs after the defaults are filled in, so the case has the last word. An empty std::function
  // tests false and is skipped; calling it would throw.
  if (change) change(row);
  return row;
}

// The size is signed because a listing can give -1; the expected entries then hold 0. The third
// member stays empty, as typed hashes reach the passes through a map of their own.
RemoteFile remote(std::int64_t size = 100, std::string time = T0) { return {size, std::move(time), {}}; }
LocalFileEntry local(std::uint64_t size = 100, std::string time = T0) { return {kPath, std::move(time), size}; }

// Names the result list an entry is expected in. None stands for no entry at all.
enum class List { None, Creates, Updates, Deletes, Conflicts };

// The single entry a case should produce, plus the total of the whole result. The defaults
// describe an empty result: no list and a total of 0, in which case the other fields aren't
// compared.
struct Expect {
  List list = List::None;
  Direction direction = Direction::ToRemote;
  std::uint64_t size = 0;
  std::string mod_time;
  std::optional<std::string> hash;
  // Kept apart from `size` because an entry can have a size that isn't transferred: a local delete
  // holds 100 and a conflict the remote size, yet both leave the total at 0.
  std::uint64_t total = 0;
};

Expect nothing() { return {}; }
// No hash is expected, since without a local file there is no local digest to put in the entry.
Expect download_new(std::uint64_t size = 100, std::string t = T0) {
  return {List::Creates, Direction::ToLocal, size, std::move(t), std::nullopt, size};
}
// The entry has size 0 and no hash, but it does hold the listed remote time, so a remote file at
// T0_2s gives an entry with T0_2s and not the stored T0.
Expect remote_delete(std::string t = T0) {
  return {List::Deletes, Direction::ToRemote, 0, std::move(t), std::nullopt, 0};
}
// Only for a local file without a baseline row. With a row, the same upload is listed under
// updates, as in upload() below.
Expect upload_new() { return {List::Creates, Direction::ToRemote, 100, T0, kDigest, 100}; }
// Also expected when the remote file is gone but a row exists: the row makes it an update although
// the remote side has to be written afresh.
Expect upload(std::uint64_t size = 100, std::string t = T0) {
  return {List::Updates, Direction::ToRemote, size, std::move(t), kDigest, size};
}
// Unlike a remote delete, this entry describes the file that is there: its size 100, its time and
// its digest. The total still stays 0, as nothing is copied.
Expect local_delete() { return {List::Deletes, Direction::ToLocal, 100, T0, kDigest, 0}; }
// Used when only the remote side changed. The local digest is left out, because it describes the
// content about to be replaced.
Expect download_changed(std::uint64_t size = 100, std::string t = T0) {
  return {List::Updates, Direction::ToLocal, size, std::move(t), std::nullopt, size};
}
// Differs from download_changed() in the hash alone: when both sides changed and the policy picks
// the remote file, the entry still holds the digest of the local one. Using the wrong helper in a
// case makes the comparison fail on that field.
Expect policy_download(std::uint64_t size = 100, std::string t = T0) {
  return {List::Updates, Direction::ToLocal, size, std::move(t), kDigest, size};
}
// Size and time are those of the remote file: with 150 bytes remote and 120 local, the entry says
// 150. The hash is the local digest.
Expect conflict(std::uint64_t size = 100, std::string t = T0) {
  return {List::Conflicts, Direction::Conflict, size, std::move(t), kDigest, 0};
}

// One state and its expected outcome. The table uses designated initializers, which must follow
// the order of declaration, so moving a field here means moving it in the cases too. An unset row
// or file means that it is missing.
struct Case {
  std::string name{};
  std::optional<db::FileMetadata> baseline{};
  std::optional<RemoteFile> remote{};
  std::optional<LocalFileEntry> local{};
  Expect expect{};
  // Digest of the local file. It is set by default even in cases without a local file, so the
  // tests must add it to the map only when `local` is set. std::nullopt stands for a file whose
  // digest is not known.
  std::optional<std::string> blake3 = kDigest;
  // Hashes of the two files as "type:digest" text, of the type that hash_type names. Equal ones
  // make two files without a row the same file; different ones send them to the conflict policy.
  std::optional<std::string> remote_typed{};
  std::optional<std::string> local_typed{};
  // Typed hashes can decide without hash_mode: several pass C cases set this and leave hash_mode
  // off, and still see a remote change at equal size and time.
  std::optional<std::string> hash_type{};
  // When on, a local change is judged by digest. A new time with the same content is then no
  // change, and new content at the same size and time is one. A local file without a digest counts
  // as changed.
  bool hash_mode = false;
  // Drops results that go the wrong way: pull mode plans no upload and no remote delete, push mode
  // no download and no local delete. A conflict stays in push mode.
  SyncMode mode = SyncMode::TwoWay;
  // Works differently on each side. A missing local file is deleted remotely only if its path lies
  // within the check path, and otherwise copied back. A missing remote file never deletes the
  // local one while a check path is set, whatever it is; the file is uploaded again.
  std::optional<std::string> check_path{};
  // The pair's policy as text, matched exactly: "local" uploads, while "Local" in capitals ends as
  // a conflict.
  std::string resolution = "newest";
  // A choice for this one path, which wins over `resolution`: a pair set to "local" with "remote"
  // stored here downloads.
  std::optional<std::string> stored_resolution{};
};

// Returns a reference to a static table that is built on the first call and shared by both table
// tests, so a test that needs a variation must change a copy.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Pass A: remote file, no local file.
      {.name = "A new remote file", .remote = remote(), .expect = download_new()},
      {.name = "A negative listing size counts as 0", .remote = remote(-1), .expect = download_new(0)},
      {.name = "A trusted row deletes remotely", .baseline = synced(), .remote = remote(), .expect = remote_delete()},
      {.name = "A remote time 2 s away is unchanged",
       .baseline = synced(),
       .remote = remote(100, T0_2s),
       .expect = remote_delete(T0_2s)},
      {.name = "A remote delete in pull mode plans nothing",
       .baseline = synced(),
       .remote = remote(),
       .expect = nothing(),
       .mode = SyncMode::Pull},
      {.name = "A download in push mode plans nothing",
       .remote = remote(),
       .expect = nothing(),
       .mode = SyncMode::Push},
      {.name = "A status other than synced",
       .baseline = synced([](auto& r) { r.status = "pending"; }),
       .remote = remote(),
       .expect = download_new()},
      {.name = "A no synced_at",
       .baseline = synced([](auto& r) { r.synced_at.reset(); }),
       .remote = remote(),
       .expect = download_new()},
      {.name = "A blank synced_at",
       .baseline = synced([](auto& r) { r.synced_at = "  "; }),
       .remote = remote(),
       .expect = download_new()},
      {.name = "A empty file deleted locally comes back",
       .baseline = synced([](auto& r) { r.local_size = 0; }),
       .remote = remote(),
       .expect = download_new()},
      {.name = "A no stored local time",
       .baseline = synced([](auto& r) { r.local_mod_time.reset(); }),
       .remote = remote(),
       .expect = download_new()},
      {.name = "A blank stored local time",
       .baseline = synced([](auto& r) { r.local_mod_time = " "; }),
       .remote = remote(),
       .expect = download_new()},
      {.name = "A remote size changed", .baseline = synced(), .remote = remote(120), .expect = download_new(120)},
      {.name = "A remote time 3 s away",
       .baseline = synced(),
       .remote = remote(100, T0_3s),
       .expect = download_new(100, T0_3s)},
      {.name = "A hash gap: remote typed hash, none stored",
       .baseline = synced(),
       .remote = remote(),
       .expect = download_new(),
       .remote_typed = "md5:abc",
       .hash_type = "md5",
       .hash_mode = true},
      {.name = "A stored typed hash in capitals matches",
       .baseline = synced([](auto& r) { r.remote_hash = "MD5:ABC"; }),
       .remote = remote(),
       .expect = remote_delete(),
       .remote_typed = "md5:abc",
       .hash_type = "md5",
       .hash_mode = true},
      {.name = "A stored typed hash differs",
       .baseline = synced([](auto& r) { r.remote_hash = "md5:old"; }),
       .remote = remote(),
       .expect = download_new(),
       .remote_typed = "md5:abc",
       .hash_type = "md5",
       .hash_mode = true},
      {.name = "A within the check path",
       .baseline = synced(),
       .remote = remote(),
       .expect = remote_delete(),
       .check_path = "/docs/"},
      {.name = "A outside the check path",
       .baseline = synced(),
       .remote = remote(),
       .expect = download_new(),
       .check_path = "other"},
      {.name = "A empty check path copies back",
       .baseline = synced(),
       .remote = remote(),
       .expect = download_new(),
       .check_path = ""},
      {.name = "A slash-only check path copies back",
       .baseline = synced(),
       .remote = remote(),
       .expect = download_new(),
       .check_path = "//"},

      // Pass B: local file, no remote file.
      {.name = "B new local file", .local = local(), .expect = upload_new()},
      {.name = "B upload in pull mode plans nothing", .local = local(), .expect = nothing(), .mode = SyncMode::Pull},
      {.name = "B a trusted row deletes locally", .baseline = synced(), .local = local(), .expect = local_delete()},
      {.name = "B local delete in push mode plans nothing",
       .baseline = synced(),
       .local = local(),
       .expect = nothing(),
       .mode = SyncMode::Push},
      {.name = "B any check path keeps local files",
       .baseline = synced(),
       .local = local(),
       .expect = upload(),
       .check_path = "docs"},
      {.name = "B even an empty check path",
       .baseline = synced(),
       .local = local(),
       .expect = upload(),
       .check_path = ""},
      {.name = "B empty remote file deleted remotely comes back",
       .baseline = synced([](auto& r) { r.remote_size = 0; }),
       .local = local(),
       .expect = upload()},
      {.name = "B status other than synced",
       .baseline = synced([](auto& r) { r.status = "failed"; }),
       .local = local(),
       .expect = upload()},
      {.name = "B no stored remote time",
       .baseline = synced([](auto& r) { r.remote_mod_time.reset(); }),
       .local = local(),
       .expect = upload()},
      {.name = "B local changed", .baseline = synced(), .local = local(120), .expect = upload(120)},
      {.name = "B hash mode: same content, new time, deletes",
       .baseline = synced(),
       .local = local(100, kLater),
       .expect = {List::Deletes, Direction::ToLocal, 100, kLater, kDigest, 0},
       .hash_mode = true},
      {.name = "B hash mode: other content",
       .baseline = synced(),
       .local = local(),
       .expect = {List::Updates, Direction::ToRemote, 100, T0, kOtherDigest, 100},
       .blake3 = kOtherDigest,
       .hash_mode = true},
      {.name = "B hash mode: no digest counts as changed",
       .baseline = synced(),
       .local = local(),
       .expect = {List::Updates, Direction::ToRemote, 100, T0, std::nullopt, 100},
       .blake3 = std::nullopt,
       .hash_mode = true},

      // Pass C: both sides, no baseline.
      {.name = "C same size, times 2 s apart: same file",
       .remote = remote(100, T0_2s),
       .local = local(),
       .expect = nothing()},
      {.name = "C equal typed hashes: same file",
       .remote = remote(),
       .local = local(),
       .expect = nothing(),
       .remote_typed = "md5:abc",
       .local_typed = "md5:abc",
       .hash_type = "md5"},
      {.name = "C listing size -1 goes to the policy",
       .remote = remote(-1),
       .local = local(),
       .expect = policy_download(0)},
      {.name = "C different typed hashes go to the policy",
       .remote = remote(),
       .local = local(),
       .expect = conflict(),
       .remote_typed = "md5:abc",
       .local_typed = "md5:abd",
       .hash_type = "md5",
       .resolution = "manual"},
      {.name = "C different sizes, local newer",
       .remote = remote(90),
       .local = local(100, kLater),
       .expect = upload(100, kLater)},

      // Pass C: both sides with a baseline.
      {.name = "C neither changed", .baseline = synced(), .remote = remote(), .local = local(), .expect = nothing()},
      {.name = "C remote changed",
       .baseline = synced(),
       .remote = remote(150, kLater),
       .local = local(),
       .expect = download_changed(150, kLater)},
      {.name = "C local changed", .baseline = synced(), .remote = remote(), .local = local(120), .expect = upload(120)},
      {.name = "C remote changed by stored typed hash",
       .baseline = synced([](auto& r) { r.remote_hash = "md5:aaa"; }),
       .remote = remote(),
       .local = local(),
       .expect = download_changed(),
       .remote_typed = "md5:bbb",
       .hash_type = "md5"},
      {.name = "C remote changed by rclone's local hash",
       .baseline = synced(),
       .remote = remote(),
       .local = local(),
       .expect = download_changed(),
       .remote_typed = "md5:bbb",
       .local_typed = "md5:ccc",
       .hash_type = "md5"},
      {.name = "C remote typed hash equals rclone's local hash",
       .baseline = synced(),
       .remote = remote(),
       .local = local(),
       .expect = nothing(),
       .remote_typed = "md5:bbb",
       .local_typed = "md5:bbb",
       .hash_type = "md5"},
      {.name = "C hash mode: new time, same content",
       .baseline = synced(),
       .remote = remote(),
       .local = local(100, kLater),
       .expect = nothing(),
       .hash_mode = true},
      {.name = "C hash mode: same size and time, new content",
       .baseline = synced(),
       .remote = remote(),
       .local = local(),
       .expect = {List::Updates, Direction::ToRemote, 100, T0, kOtherDigest, 100},
       .blake3 = kOtherDigest,
       .hash_mode = true},

      // The conflict policy: both sides changed (remote T0+1h, local +1h30 or as given).
      {.name = "P local",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = upload(120),
       .resolution = "local"},
      {.name = "P keep_local",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = upload(120),
       .resolution = "keep_local"},
      {.name = "P local-priority",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = upload(120),
       .resolution = "local-priority"},
      {.name = "P remote",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = policy_download(150),
       .resolution = "remote"},
      {.name = "P keep_remote",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = policy_download(150),
       .resolution = "keep_remote"},
      {.name = "P remote-priority",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = policy_download(150),
       .resolution = "remote-priority"},
      {.name = "P newest: local later",
       .baseline = synced(),
       .remote = remote(150, T0_3s),
       .local = local(120, kLater),
       .expect = upload(120, kLater)},
      {.name = "P newest: remote later",
       .baseline = synced(),
       .remote = remote(150, kLater),
       .local = local(120, T0_3s),
       .expect = policy_download(150, kLater)},
      {.name = "P newest: equal instants download",
       .baseline = synced(),
       .remote = remote(150, "2024-05-01T12:00:00.5+01:00"),
       .local = local(120, "2024-05-01T11:00:00.500+00:00"),
       .expect = policy_download(150, "2024-05-01T12:00:00.5+01:00")},
      {.name = "P newest: fractions count",
       .baseline = synced(),
       .remote = remote(150, "2024-05-01T11:00:00.4+00:00"),
       .local = local(120, kLater),
       .expect = upload(120, kLater)},
      {.name = "P newest: unparsable remote time",
       .baseline = synced(),
       .remote = remote(150, "yesterday"),
       .local = local(120),
       .expect = conflict(150, "yesterday")},
      {.name = "P Local in capitals",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = conflict(150),
       .resolution = "Local"},
      {.name = "P manual",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = conflict(150),
       .resolution = "manual"},
      {.name = "P empty text",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = conflict(150),
       .resolution = ""},
      {.name = "P stored resolution overrides the pair",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = policy_download(150),
       .resolution = "local",
       .stored_resolution = "remote"},
      {.name = "P push mode drops the download",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = nothing(),
       .mode = SyncMode::Push,
       .resolution = "remote"},
      {.name = "P pull mode drops the upload",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = nothing(),
       .mode = SyncMode::Pull,
       .resolution = "local"},
      {.name = "P a conflict in push mode stays",
       .baseline = synced(),
       .remote = remote(150),
       .local = local(120),
       .expect = conflict(150),
       .mode = SyncMode::Push,
       .resolution = "manual"},
  };
  return table;
}

// Turns the list into a word, so that a failed comparison prints "creates" against "updates"
// rather than raw enum values.
std::string list_name(List list) {
  switch (list) {
    case List::None:
      return "none";
    case List::Creates:
      return "creates";
    case List::Updates:
      return "updates";
    case List::Deletes:
      return "deletes";
    case List::Conflicts:
      return "conflicts";
  }
  // Reached only by a value outside the enum. It gives the function a result on every path.
  return "?";
}

// Runs all three passes on every case, not just the pass the case is named for. A pass that also
// claims a path belonging to another therefore shows up as a second entry.
TEST(Decisions, PassesTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    BaselineMap baseline;
    RemoteMap remote_map;
    LocalMap local_map;
    LocalHashMap hashes;
    TypedHashMap remote_typed, local_typed;
    ResolutionMap resolutions;
    // A missing side is shown to the passes as a missing key. An empty file or row under the key
    // would be a different state.
    if (c.baseline) baseline[kPath] = *c.baseline;
    if (c.remote) remote_map[kPath] = *c.remote;
    if (c.local) local_map[kPath] = *c.local;
    // Needs both conditions: the digest is preset even for cases without a local file, and a
    // digest for a file that isn't there would be a state the case doesn't describe.
    if (c.local && c.blake3) hashes[kPath] = *c.blake3;
    if (c.remote_typed) remote_typed[kPath] = *c.remote_typed;
    if (c.local_typed) local_typed[kPath] = *c.local_typed;
    // Stored only when the case has one; otherwise the empty map leaves the decision to the pair's
    // own policy.
    if (c.stored_resolution) resolutions[kPath] = db::choice_from_text<ConflictResolution>(*c.stored_resolution);
    // Filled by position, and several neighbours share a type, such as the two typed-hash maps.
    // Swapping those would compile and mix up the remote and the local side.
    const DecisionInputs in{baseline,
                            remote_map,
                            local_map,
                            hashes,
                            remote_typed,
                            local_typed,
                            c.hash_type,
                            c.hash_mode,
                            c.mode,
                            c.check_path,
                            db::choice_from_text<ConflictResolution>(c.resolution),
                            resolutions};
    DiffResult result;
    decide_remote_only_paths(in, result);
    decide_local_only_paths(in, result);
    decide_paths_on_both_sides(in, result);

    // Gathers the four lists into one, each entry tagged with the list it came from, so that one
    // size check covers them all. The pointers stay valid because the result isn't changed after
    // this.
    std::vector<std::pair<List, const DiffEntry*>> made;
    for (const auto& e : result.creates) made.emplace_back(List::Creates, &e);
    for (const auto& e : result.updates) made.emplace_back(List::Updates, &e);
    for (const auto& e : result.deletes) made.emplace_back(List::Deletes, &e);
    for (const auto& e : result.conflicts) made.emplace_back(List::Conflicts, &e);
    // Checked before the early `continue`, so a case that expects no entry must also leave the
    // total at 0.
    EXPECT_EQ(result.total_size, c.expect.total);
    if (c.expect.list == List::None) {
      // The message is built only when the check fails, and then `made` has at least one element,
      // so front() is valid.
      EXPECT_TRUE(made.empty()) << "made an entry in " << list_name(made.front().first);
      continue;
    }
    // An ASSERT, since the lines below read made[0]. A failure leaves the test, and later cases
    // aren't run.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(list_name(made[0].first), list_name(c.expect.list));
    const DiffEntry expected{kPath, std::nullopt, c.expect.size, c.expect.mod_time, c.expect.hash, c.expect.direction};
    // Compared as JSON text, so a failure prints both entries field by field. The list was checked
    // above, because the entry itself doesn't say which list it was in.
    EXPECT_EQ(to_json(*made[0].second).dump(), to_json(expected).dump());
  }
}

// The compact maps `compute_diff` builds must decide every case exactly as the
// plain maps do, also where a stored digest is not in canonical form.
template <class In>
DiffResult decide_all(const In& in) {
  // The passes append to the same result, so the order of these calls fixes the order inside each
  // list: an update from pass B comes before the updates of pass C.
  DiffResult result;
  decide_remote_only_paths(in, result);
  decide_local_only_paths(in, result);
  decide_paths_on_both_sides(in, result);
  return result;
}

// Passes A and C in one pass over the remote files, then B over the
// unlisted local ones, as `compute_diff` runs them.
DiffResult decide_in_one_pass_each(const CompactDecisionInputs& in) {
  // The calls depend on their order: the first fills `pending`, the second works with it, and the
  // last takes it over by move to complete the result. Comparing before finish_decisions would
  // look at an unfinished result.
  DiffResult result;
  PendingDecisions pending;
  decide_remote_paths(in, result, pending);
  decide_unlisted_local_paths(in, pending, result);
  finish_decisions(std::move(pending), result);
  return result;
}

// Compares whole vectors, so the order of entries counts as well as their content. It also covers
// equal_rows, which the table test doesn't look at. The checks are EXPECTs, so one run reports all
// the lists that differ.
void expect_same_decisions(const DiffResult& got, const DiffResult& want) {
  EXPECT_EQ(got.creates, want.creates);
  EXPECT_EQ(got.updates, want.updates);
  EXPECT_EQ(got.deletes, want.deletes);
  EXPECT_EQ(got.conflicts, want.conflicts);
  EXPECT_EQ(got.equal_rows, want.equal_rows);
  EXPECT_EQ(got.total_size, want.total_size);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Goes through the table twice, the second time with the stored digest in upper case. The results
// are compared with each other and not with c.expect, which the table test already checks for the
// plain maps.
TEST(Decisions, CompactMapsDecideAsThePlainOnes) {
  for (bool upper_stored_digest : {false, true}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name + (upper_stored_digest ? " (stored digest in upper case)" : ""));
      std::optional<db::FileMetadata> row = c.baseline;
      // Changes the copy made above, as the table is shared. Only the stored digest is altered:
      // the file's own stays in lower case, so in hash mode 64 times "D" meets 64 times "d".
      if (row && row->local_hash && upper_stored_digest) row->local_hash = ascii_upper(*row->local_hash);
      const std::optional<ConflictResolution> stored =
          c.stored_resolution ? std::optional(db::choice_from_text<ConflictResolution>(*c.stored_resolution))
                              : std::nullopt;
      ResolutionMap resolutions;
      if (stored) resolutions[kPath] = *stored;

      BaselineMap baseline;
      RemoteMap remote_map;
      LocalMap local_map;
      LocalHashMap hashes;
      TypedHashMap remote_typed, local_typed;
      BaselineTable baseline_table;
      RemoteTable remote_table;
      LocalTable local_table;
      DigestTable digest_table;
      TypedHashTable remote_typed_table, local_typed_table;
      if (row) {
        baseline[kPath] = *row;
        // The facts are built with the arena of the table that will hold them. Using another
        // table's arena would tie the entry to storage with a lifetime of its own.
        baseline_table.insert_or_assign(kPath, baseline_facts(db::FileBaselineRow::of(*row), baseline_table.arena()));
      }
      if (c.remote) {
        remote_map[kPath] = *c.remote;
        remote_table.insert_or_assign(kPath, {c.remote->size, remote_table.arena().keep(c.remote->mod_time), {}});
      }
      if (c.local) {
        local_map[kPath] = *c.local;
        local_table.insert_or_assign(kPath, {c.local->size, local_table.arena().keep(c.local->mod_time)});
      }
      if (c.local && c.blake3) {
        hashes[kPath] = *c.blake3;
        // The compact table holds the parsed digest, not its text. Parsing can fail, and the check
        // below must come before the dereference, which is undefined for an empty optional.
        const auto digest = digest_from_hex(*c.blake3);
        ASSERT_TRUE(digest.has_value());
        digest_table.insert_or_assign(kPath, *digest);
      }
      if (c.remote_typed) {
        remote_typed[kPath] = *c.remote_typed;
        remote_typed_table.insert_or_assign(kPath, remote_typed_table.arena().keep(*c.remote_typed));
      }
      if (c.local_typed) {
        local_typed[kPath] = *c.local_typed;
        local_typed_table.insert_or_assign(kPath, local_typed_table.arena().keep(*c.local_typed));
      }
      const auto resolution = db::choice_from_text<ConflictResolution>(c.resolution);
      // The reference result: three passes over the plain maps.
      const DiffResult plain =
          decide_all(DecisionInputs{baseline, remote_map, local_map, hashes, remote_typed, local_typed, c.hash_type,
                                    c.hash_mode, c.mode, c.check_path, resolution, resolutions});
      const CompactDecisionInputs compact_in{
          baseline_table, remote_table, local_table, digest_table, remote_typed_table, local_typed_table,
          c.hash_type,    c.hash_mode,  c.mode,      c.check_path, resolution,         resolutions};
      // Two comparisons against the same reference. If both fail, suspect the compact tables or
      // their lookups; if only the second fails, suspect the one-pass route.
      expect_same_decisions(decide_all(compact_in), plain);
      expect_same_decisions(decide_in_one_pass_each(compact_in), plain);
    }
  }
}

// Many paths in every state, each side holding them in an order of its own:
// the one-pass route leaves every list exactly as the three passes do, in
// their order, whether or not the sides' orders agree.
TEST(Decisions, OnePassEachDecidesAsThePassesInTheirOrder) {
  // What each state holds is set by the three filling loops below. RemoteGone has a row and a
  // remote file but no local one, so the remote file is deleted; LocalGone is the reverse.
  // RemoteGoneLocalEdited has a row and an edited local file, but no remote one.
  enum State {
    RemoteNew,
    RemoteGone,
    RemoteGoneLocalEdited,  // uploaded again as an update, before pass C's updates
    LocalNew,
    LocalGone,
    Unchanged,
    RemoteEdited,
    LocalEdited,
    BothNew
  };
  // Must equal the number of enumerators above. If it were smaller, the last states would never be
  // generated; if larger, state_of() would give values without a name.
  constexpr int kStates = 9;
  // A large pair's unchanged paths are found on the pool, in ranges.
  for (const int kPaths : {400, static_cast<int>(kParallelDecisionFloor) + 4001})
    for (const bool same_order : {true, false}) {
      SCOPED_TRACE(std::to_string(kPaths) + " paths, " +
                   (same_order ? "sides in one order" : "sides in orders of their own"));
      BaselineTable baseline;
      RemoteTable remote;
      LocalTable local;
      DigestTable digests;
      TypedHashTable typed;
      ResolutionMap resolutions;
      std::vector<std::string> paths;
      // Spreads the paths over seven folders. Seven and nine have no common factor, so any folder
      // meets all the states in turn. For example, i = 10 gives "d3/f10" in state 1, RemoteGone.
      for (int i = 0; i < kPaths; ++i) paths.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
      const auto state_of = [](int i) { return static_cast<State>(i % kStates); };
      for (int i = 0; i < kPaths; ++i) {
        const State state = state_of(i);
        // The three "new" states are those without a row; the rest start from the same synced row.
        if (state == RemoteNew || state == LocalNew || state == BothNew) continue;
        // The row is a temporary that is gone after this statement, so text the table goes on
        // using has to be kept in its arena.
        baseline.insert_or_assign(paths[i], baseline_facts(db::FileBaselineRow::of(synced()), baseline.arena()));
      }
      for (int i = 0; i < kPaths; ++i) {
        const State state = state_of(i);
        if (state == LocalNew || state == LocalGone || state == RemoteGoneLocalEdited) continue;
        // An edited remote file differs from the row in size, 150 against 100, and in time. Being
        // one hour later, it is well beyond the 2 s tolerance.
        const bool edited = state == RemoteEdited || state == BothNew;
        remote.insert_or_assign(paths[i], {edited ? 150 : 100, remote.arena().keep(edited ? kLater : T0), {}});
      }
      for (int n = 0; n < kPaths; ++n) {
        // Baseline and remote are always filled in ascending order, and only the local side is
        // turned round: with 400 paths it then starts at i = 399. Code that relied on the sides
        // running in step would fail here.
        const int i = same_order ? n : kPaths - 1 - n;
        const State state = state_of(i);
        if (state == RemoteNew || state == RemoteGone) continue;
        // Edited local files get 200 bytes, which also differs from the remote 150. A BothNew path
        // therefore can't pass for the same file and goes to the policy.
        const bool edited = state == LocalEdited || state == BothNew || state == RemoteGoneLocalEdited;
        local.insert_or_assign(paths[i], {edited ? 200u : 100u, local.arena().keep(edited ? T0_3s : T0)});
      }
      // Digests and typed hashes are empty and hash mode is off, so size and time alone decide.
      // The manual policy turns BothNew paths into conflicts; another policy could leave that list
      // empty.
      const CompactDecisionInputs in{baseline,
                                     remote,
                                     local,
                                     digests,
                                     typed,
                                     typed,
                                     std::nullopt,
                                     false,
                                     SyncMode::TwoWay,
                                     std::nullopt,
                                     ConflictResolution::Manual,
                                     resolutions};
      const DiffResult passes = decide_all(in);
      // Guards against an empty comparison: two routes that both plan nothing would agree. With
      // 400 paths there are 90 creates, 89 deletes, 133 updates and 44 conflicts.
      ASSERT_FALSE(passes.creates.empty());
      ASSERT_FALSE(passes.deletes.empty());
      ASSERT_FALSE(passes.updates.empty());
      ASSERT_FALSE(passes.conflicts.empty());
      expect_same_decisions(decide_in_one_pass_each(in), passes);
    }
}

TEST(Decisions, CompactMapsKeepAnEmptyStoredTimeApartFromNone) {
  // An item listed without a time against a row that stored that empty time:
  // the texts are identical, so the remote side is unchanged and the local
  // edit uploads. Read as no stored time, it would be a conflict instead.
  db::FileMetadata row = synced([](db::FileMetadata& r) { r.remote_mod_time = ""; });
  // The row, the remote size and the remote time agree; only the local size differs, 200 against
  // 100. Hence the local edit is the single change.
  BaselineMap baseline{{kPath, row}};
  RemoteMap remote_map{{kPath, remote(100, "")}};
  LocalMap local_map{{kPath, local(200)}};
  LocalHashMap hashes;
  TypedHashMap typed;
  ResolutionMap resolutions;
  BaselineTable baseline_table;
  // This step has to keep apart a stored time that is present but empty and one that is missing,
  // since both hold no characters.
  baseline_table.insert_or_assign(kPath, baseline_facts(db::FileBaselineRow::of(row), baseline_table.arena()));
  RemoteTable remote_table;
  // A string literal lives as long as the program, so this time can go into the table without
  // passing through the arena.
  remote_table.insert_or_assign(kPath, {100, "", {}});
  LocalTable local_table;
  local_table.insert_or_assign(kPath, {200, local_table.arena().keep(T0)});
  DigestTable digests;
  TypedHashTable typed_table;
  const DiffResult plain =
      decide_all(DecisionInputs{baseline, remote_map, local_map, hashes, typed, typed, std::nullopt, false,
                                SyncMode::TwoWay, std::nullopt, ConflictResolution::Manual, resolutions});
  const DiffResult compact = decide_all(
      CompactDecisionInputs{baseline_table, remote_table, local_table, digests, typed_table, typed_table, std::nullopt,
                            false, SyncMode::TwoWay, std::nullopt, ConflictResolution::Manual, resolutions});
  // Pins the reference first: one update from the plain maps. Without it the comparisons below
  // would also hold if both sides made the same wrong decision.
  ASSERT_EQ(plain.updates.size(), 1u);
  EXPECT_EQ(compact.updates, plain.updates);
  EXPECT_EQ(compact.conflicts, plain.conflicts);
}

// Calls the policy directly. Fixed choices are given the times "x" and "y", which can't be parsed,
// to show that they don't depend on them. For "newest", one nanosecond is enough to decide, 12:00
// at +02:00 equals 10:00 UTC and the tie downloads, and an unreadable time gives a conflict.
TEST(Decisions, ResolveConflictTable) {
  struct Row {
    const char* resolution;
    const char* remote_time;
    const char* local_time;
    PolicyOutcome outcome;
  } rows[] = {
      {"local", "x", "y", PolicyOutcome::Upload},
      {"keep_local", "x", "y", PolicyOutcome::Upload},
      {"local-priority", "x", "y", PolicyOutcome::Upload},
      {"remote", "x", "y", PolicyOutcome::Download},
      {"keep_remote", "x", "y", PolicyOutcome::Download},
      {"remote-priority", "x", "y", PolicyOutcome::Download},
      {"newest", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000001Z", PolicyOutcome::Upload},
      {"newest", "2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00Z", PolicyOutcome::Download},
      {"newest", "2024-05-01T10:00:00Z", "2024-05-01T12:00:00+02:00", PolicyOutcome::Download},
      {"newest", "2024-05-01T10:00:00Z", "soon", PolicyOutcome::Conflict},
      {"Newest", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", PolicyOutcome::Conflict},
      {"REMOTE", "x", "y", PolicyOutcome::Conflict},
      {"", "x", "y", PolicyOutcome::Conflict},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.resolution) + " " + r.remote_time + " " + r.local_time);
    // The text goes through the same conversion as a pair's setting, so these rows also pin which
    // spellings are recognised: "Newest" and "REMOTE" are not, and end as conflicts.
    EXPECT_EQ(resolve_conflict(db::choice_from_text<ConflictResolution>(r.resolution), r.remote_time, r.local_time),
              r.outcome);
  }
}

// Slashes at the ends don't matter on either side: "/docs/" contains "/docs/a.txt/". The match is
// by whole folder names, so "docs" contains itself but not "docsx/a.txt". A parent isn't within
// its child, and a check path with no name in it contains nothing.
TEST(Decisions, CheckPathTable) {
  using Opt = std::optional<std::string>;
  struct Row {
    Opt check;
    const char* path;
    bool within;
  } rows[] = {
      {std::nullopt, "docs/a.txt", false}, {"", "docs/a.txt", false},        {"/", "docs/a.txt", false},
      {"docs", "docs/a.txt", true},        {"/docs/", "/docs/a.txt/", true}, {"docs", "docs", true},
      {"docs", "docsx/a.txt", false},      {"docs/a.txt", "docs", false},    {"a", "b/a", false},
  };
  for (const auto& r : rows) {
    // Gives a missing check path a text of its own in the trace, so that it can be told from an
    // empty one.
    SCOPED_TRACE(r.check.value_or("<none>") + " ~ " + r.path);
    EXPECT_EQ(is_within_check_path(r.check, r.path), r.within);
  }
}

// The sum must stop at the maximum instead of wrapping. Two files of INT64_MAX bytes give 2^64 -
// 2, which still fits; the third takes it over the limit, and a wrapped sum would read 2^63 - 3.
TEST(Decisions, TotalSizeSaturatesAcrossManyPaths) {
  BaselineMap baseline;
  RemoteMap remote_map;
  LocalMap local_map;
  LocalHashMap hashes;
  TypedHashMap typed;
  ResolutionMap resolutions;
  remote_map["a"] = {INT64_MAX, T0, {}};
  remote_map["b"] = {INT64_MAX, T0, {}};
  remote_map["c"] = {INT64_MAX, T0, {}};
  const DecisionInputs in{baseline,
                          remote_map,
                          local_map,
                          hashes,
                          typed,
                          typed,
                          std::nullopt,
                          false,
                          SyncMode::TwoWay,
                          std::nullopt,
                          ConflictResolution::Newest,
                          resolutions};
  DiffResult result;
  // Only the remote-only pass is needed, as the three paths have neither a row nor a local file.
  decide_remote_only_paths(in, result);
  // Reaching the limit affects the total alone: the third file must still get its entry.
  EXPECT_EQ(result.creates.size(), 3u);
  EXPECT_EQ(result.total_size, UINT64_MAX);
}

}  // namespace
}  // namespace tolvaren::sync_engine
