/*
 * Turns rclone's JSON replies into typed records and returns the first problem found as text. A
 * record reader opens the value through RecordReader, then takes its fields one at a time and
 * leaves at the first failure, so callers never receive a half-filled record. Replies that carry a
 * single field share one helper, which finds the key and hands its value to a reader for that
 * type; lists apply an element reader to each entry. When several fields are bad, the order of the
 * reads decides which error is reported. Listing items can also be written back as JSON.
 */
#include "sidecar/rc_records.h"

#include <fmt/format.h>

// Reads one field into `target` or returns the reader's error.
#define RC_READ(target, expr)                                 \
  do {                                                        \
    auto rc_read_result = (expr);                             \
    if (!rc_read_result) return fail(rc_read_result.error()); \
    target = std::move(*rc_read_result);                      \
  } while (false)

namespace tolvaren::sidecar {
namespace {

// All or nothing: the first element that cannot be read ends the list with that element's own
// message, which carries no index. An empty array gives an empty vector.
template <class T, class ReadOne>
Result<std::vector<T>, std::string> read_list(const Json& value, ReadOne read_one) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(value)));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto item = read_one(element);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::vector<std::string>, std::string> read_strings(const Json& value) {
  return read_list<std::string>(value, json_detail::read_string);
}

// Null is not accepted as an empty map, and one value that is not a string fails the whole map.
Result<std::map<std::string, std::string>, std::string> read_string_map(const Json& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected a map", describe_json_value(value)));
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : value.items()) {
    auto text = json_detail::read_string(v);
    if (!text) return fail(text.error());
    out.emplace(key, std::move(*text));
  }
  return out;
}

// The one field `key` of a reply wrapper, read with `read_field`. A missing key
// is an error when `required`, else the value's default.
template <class V, class ReadField>
Result<V, std::string> read_wrapped(const Json& value, std::string_view key, bool required, ReadField read_field) {
  // The wrappers share this type name, so a reply of the wrong type is reported as "struct Resp"
  // whichever method it came from.
  auto reader = RecordReader::open(value, "struct Resp");
  if (!reader) return fail(reader.error());
  // Only a missing key is handled here. A key that holds null counts as present and goes to
  // `read_field`, which decides whether null is allowed.
  const Json* field = reader->find(key);
  if (!field) {
    if (required) return fail("missing field `" + std::string(key) + "`");
    return V{};
  }
  return read_field(*field);
}

Result<std::vector<ListItem>, std::string> read_items(const Json& value) {
  // The lambda is needed because ListItem::read has a second parameter, whose default a plain
  // function pointer would lose. Items read this way must carry `MimeType`.
  return read_list<ListItem>(value, [](const Json& item) { return ListItem::read(item); });
}

}  // namespace

Result<ListItem, std::string> ListItem::read(const Json& value, MimeTypeKey mime_type) {
  auto reader = RecordReader::open(value, "struct ListItem");
  if (!reader) return fail(reader.error());
  // `Id` is another spelling of the same field, so both together repeat it.
  if (reader->has("ID") && reader->has("Id")) return fail(std::string("duplicate field `ID`"));
  ListItem item;
  RC_READ(item.path, reader->required<std::string>("Path"));
  RC_READ(item.name, reader->required<std::string>("Name"));
  // Asks for whichever spelling is present; with neither, the lookup of "ID" leaves the id unset.
  RC_READ(item.id, reader->optional<std::string>(reader->has("Id") ? "Id" : "ID"));
  RC_READ(item.size, reader->required<std::int64_t>("Size"));
  // The optional mode tolerates only absence. A `MimeType` that is present is still read strictly,
  // so a wrong type fails in both modes.
  if (mime_type == MimeTypeKey::Required || reader->has("MimeType")) {
    RC_READ(item.mime_type, reader->required<std::string>("MimeType"));
  }
  RC_READ(item.mod_time, reader->required<std::string>("ModTime"));
  RC_READ(item.is_dir, reader->required<bool>("IsDir"));
  // A missing `Hashes` leaves the map empty, but null fails, as read_string_map wants an object.
  if (const Json* hashes = reader->find("Hashes")) RC_READ(item.hashes, read_string_map(*hashes));
  return item;
}

// OrderedJson keeps insertion order, so the order of these assignments is the order of the output;
// move one and the written text changes.
OrderedJson ListItem::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["Path"] = path;
  out["Name"] = name;
  out["ID"] = id ? OrderedJson(*id) : OrderedJson(nullptr);
  out["Size"] = size;
  out["MimeType"] = mime_type;
  out["ModTime"] = mod_time;
  out["IsDir"] = is_dir;
  // Set before the loop so that an item without hashes still writes an empty object.
  out["Hashes"] = OrderedJson::object();
  for (const auto& [type, digest] : hashes) out["Hashes"][type] = digest;
  return out;
}

Result<RcTransfer, std::string> RcTransfer::read(const Json& value) {
  auto reader = RecordReader::open(value, "struct RcTransfer");
  if (!reader) return fail(reader.error());
  RcTransfer t;
  RC_READ(t.name, reader->required<std::string>("name"));
  RC_READ(t.size, reader->required<std::uint64_t>("size"));
  // rclone lists a transfer it has not started accounting for with its name
  // and size only; it has then moved nothing yet.
  RC_READ(t.bytes, reader->defaulted<std::uint64_t>("bytes", 0));
  RC_READ(t.speed, reader->defaulted<double>("speed", 0));
  std::uint64_t percentage = 0;
  RC_READ(percentage, reader->defaulted<std::uint64_t>("percentage", 0));
  // Checked at full width before the cast, which would otherwise wrap: 300 would become 44. Values
  // from 101 to 255 pass unchanged, so a reader cannot count on 100 as the ceiling.
  if (percentage > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8", percentage));
  t.percentage = static_cast<std::uint8_t>(percentage);
  return t;
}

Result<RcStats, std::string> RcStats::read(const Json& value) {
  auto reader = RecordReader::open(value, "struct RcStats");
  if (!reader) return fail(reader.error());
  RcStats s;
  RC_READ(s.speed, reader->required<double>("speed"));
  RC_READ(s.bytes, reader->required<std::uint64_t>("bytes"));
  RC_READ(s.errors, reader->required<std::uint64_t>("errors"));
  RC_READ(s.transfers, reader->required<std::uint64_t>("transfers"));
  // Missing and null both leave the list unset, while an empty array gives a list with no entries.
  // One unreadable transfer fails the whole stats reply.
  if (const Json* list = reader->find("transferring"); list && !list->is_null()) {
    RC_READ(s.transferring, read_list<RcTransfer>(*list, RcTransfer::read));
  }
  return s;
}

// `success` says something only once `finished` is true, since rclone reports it as false while
// the job runs. Both are required, so a reply that lacks either cannot pass for a running or
// failed job.
Result<JobInfo, std::string> JobInfo::read(const Json& value) {
  auto reader = RecordReader::open(value, "struct JobInfo");
  if (!reader) return fail(reader.error());
  JobInfo j;
  RC_READ(j.id, reader->required<std::uint64_t>("id"));
  RC_READ(j.finished, reader->required<bool>("finished"));
  RC_READ(j.success, reader->required<bool>("success"));
  RC_READ(j.error, reader->defaulted<std::string>("error", ""));
  RC_READ(j.duration, reader->required<double>("duration"));
  RC_READ(j.group, reader->defaulted<std::string>("group", ""));
  RC_READ(j.start_time, reader->defaulted<std::string>("startTime", ""));
  return j;
}

Result<StatResp, std::string> StatResp::read(const Json& value) {
  // Two cases lead to no item: the `false` covers a missing key, and the lambda covers an explicit
  // null. Any other value must be a complete ListItem.
  auto item = read_wrapped<std::optional<ListItem>>(value, "item", false,
                                                    [](const Json& v) -> Result<std::optional<ListItem>, std::string> {
                                                      if (v.is_null()) return std::optional<ListItem>();
                                                      auto read = ListItem::read(v);
                                                      if (!read) return fail(read.error());
                                                      return std::optional<ListItem>(std::move(*read));
                                                    });
  if (!item) return fail(item.error());
  return StatResp{std::move(*item)};
}

Result<ListResp, std::string> ListResp::read(const Json& value) {
  // A missing `list` is an error, so it is not mistaken for an empty directory, which arrives as
  // an empty array.
  auto list = read_wrapped<std::vector<ListItem>>(value, "list", true, read_items);
  if (!list) return fail(list.error());
  return ListResp{std::move(*list)};
}

Result<FsInfoResp, std::string> FsInfoResp::read(const Json& value) {
  // Not required: a reply without the key reads as a backend that offers no hashes.
  auto hashes = read_wrapped<std::vector<std::string>>(value, "Hashes", false, read_strings);
  if (!hashes) return fail(hashes.error());
  return FsInfoResp{std::move(*hashes)};
}

Result<HashsumResp, std::string> HashsumResp::read(const Json& value) {
  auto hash = read_wrapped<std::string>(value, "hash", true, json_detail::read_string);
  if (!hash) return fail(hash.error());
  return HashsumResp{std::move(*hash)};
}

Result<JobIdResp, std::string> JobIdResp::read(const Json& value) {
  // Required, because a default of 0 would look like a real id and callers would go on to poll a
  // job that was never started.
  auto jobid = read_wrapped<std::uint64_t>(value, "jobid", true, json_detail::read_u64);
  if (!jobid) return fail(jobid.error());
  return JobIdResp{*jobid};
}

Result<JobListResp, std::string> JobListResp::read(const Json& value) {
  // The lambda fixes the element reader, as read_wrapped passes its reader nothing but the value.
  auto ids = read_wrapped<std::vector<std::uint64_t>>(
      value, "jobids", true, [](const Json& v) { return read_list<std::uint64_t>(v, json_detail::read_u64); });
  if (!ids) return fail(ids.error());
  return JobListResp{std::move(*ids)};
}

Result<ListRemotesResp, std::string> ListRemotesResp::read(const Json& value) {
  // An empty array is a valid reply and means that no remotes are configured.
  auto remotes = read_wrapped<std::vector<std::string>>(value, "remotes", true, read_strings);
  if (!remotes) return fail(remotes.error());
  return ListRemotesResp{std::move(*remotes)};
}

}  // namespace tolvaren::sidecar
