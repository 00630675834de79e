#include "sidecar/ipc_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json.h"

namespace tolvaren::sidecar {

std::string ipc_info_json(const IpcInfo& info) {
  OrderedJson out = OrderedJson::object();
  out["port"] = info.port;
  out["user"] = info.user;
  out["pass"] = info.pass;
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<IpcInfo, std::string> parse_ipc_info(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(value.error());
  auto reader = RecordReader::open(*value, "struct IpcInfo");
  if (!reader) return fail(reader.error());
  auto port = reader->required<std::uint64_t>("port");
  if (!port) return fail(port.error());
  if (*port > 65535) return fail("invalid value: integer `" + std::to_string(*port) + "`, expected u16");
  auto user = reader->required<std::string>("user");
  if (!user) return fail(user.error());
  auto pass = reader->required<std::string>("pass");
  if (!pass) return fail(pass.error());
  return IpcInfo{static_cast<std::uint16_t>(*port), std::move(*user), std::move(*pass)};
}

Result<void, std::string> write_ipc_info(const std::filesystem::path& path, const IpcInfo& info) {
  const std::string line = ipc_info_json(info);
  const std::filesystem::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  // An older temp file may have been left with wider permissions.
  ::fchmod(fd, 0600);
  std::string_view pending = line;
  while (!pending.empty()) {
    const ssize_t n = ::write(fd, pending.data(), pending.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(err);
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail(err);
  }
  return {};
}

Result<IpcInfo, std::string> read_ipc_info(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  return parse_ipc_info(text.str());
}

}  // namespace tolvaren::sidecar
