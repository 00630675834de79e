/*
 * Turns the server's port and credentials into one line of JSON and back, and keeps that line in a
 * file. The file functions add only the file access and a UTF-8 check to the text functions, so
 * the range checks sit in `parse_ipc_info` alone. Errors of every layer travel up as text.
 */
#include "sidecar/ipc_info.h"

#include "common/json.h"
#include "common/utf8.h"
#include "platform_base/file_system.h"

namespace tolvaren::sidecar {

std::string ipc_info_json(const IpcInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["port"] = info.port;
  out["user"] = info.user;
  out["pass"] = info.pass;
  if (info.pid) out["pid"] = *info.pid;
  // Bytes that are not UTF-8 become the replacement character here; with the default handler
  // `dump` would throw.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<IpcInfo, std::string> parse_ipc_info(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(value.error());
  auto reader = RecordReader::open(*value, "struct IpcInfo");
  if (!reader) return fail(reader.error());
  auto port = reader->required<std::uint64_t>("port");
  if (!port) return fail(port.error());
  // Must come before the narrowing at the end, where 65536 would turn into port 0.
  if (*port > 65535) return fail("invalid value: integer `" + std::to_string(*port) + "`, expected u16");
  auto user = reader->required<std::string>("user");
  if (!user) return fail(user.error());
  auto pass = reader->required<std::string>("pass");
  if (!pass) return fail(pass.error());
  auto pid = reader->optional<std::uint64_t>("pid");
  if (!pid) return fail(pid.error());
  // The first `*` opens the result of the read, the second the value, which is absent when there
  // is no pid. Unchecked, 4294967296 would narrow to 0.
  if (*pid && (**pid == 0 || **pid > 0xFFFFFFFFu)) {
    return fail("invalid value: integer `" + std::to_string(**pid) + "`, expected a process id");
  }
  std::optional<std::uint32_t> process;
  if (*pid) process = static_cast<std::uint32_t>(**pid);
  return IpcInfo{static_cast<std::uint16_t>(*port), std::move(*user), std::move(*pass), process};
}

Result<void, std::string> write_ipc_info(const std::filesystem::path& path, const IpcInfo& info) {
  if (auto written = platform::write_private_file_atomically(path, ipc_info_json(info)); !written) {
    return fail(written.error().message());
  }
  return {};
}

Result<IpcInfo, std::string> read_ipc_info(const std::filesystem::path& path) {
  auto text = platform::read_small_regular_file(path, kIpcFileLimit);
  if (!text) return fail(text.error().message());
  if (!is_valid_utf8(*text)) return fail(std::string("stream did not contain valid UTF-8"));
  return parse_ipc_info(*text);
}

}  // namespace tolvaren::sidecar
