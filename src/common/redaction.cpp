#include "common/redaction.h"

#include <algorithm>
#include <array>

namespace tolvaren {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_remote_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '.'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// Where a connection string may begin: the text's start, or after white space,
// a quote or an opening bracket (a value in a log line, JSON or a list).
bool may_start_here(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  return is_space(before) || before == '"' || before == '\'' || before == '(' || before == '[' || before == '=';
}

// The end of a parameter value starting at `at`: a quoted value ends after its
// closing quote (a doubled quote is a literal one), any other at ",", ":",
// white space or a double quote.
std::size_t value_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  if (end < text.size() && (text[end] == '"' || text[end] == '\'')) {
    const char quote = text[end++];
    while (end < text.size()) {
      if (text[end] != quote) {
        ++end;
      } else if (end + 1 < text.size() && text[end + 1] == quote) {
        end += 2;
      } else {
        return end + 1;
      }
    }
    return end;
  }
  while (end < text.size() && text[end] != ',' && text[end] != ':' && text[end] != '"' && !is_space(text[end])) {
    ++end;
  }
  return end;
}

// When a connection string ("name,p=v,...:" or ":backend,p=v,...:") starts at
// `at`, appends it to `out` with its secret values replaced and answers where
// its parameters end; else answers `at` and appends nothing.
std::size_t copy_connection_string(std::string_view text, std::size_t at, std::string& out) {
  std::size_t name_end = at < text.size() && text[at] == ':' ? at + 1 : at;
  const std::size_t name_start = name_end;
  while (name_end < text.size() && is_remote_name_char(text[name_end])) ++name_end;
  if (name_end == name_start || name_end >= text.size() || text[name_end] != ',') return at;
  out.append(text.substr(at, name_end - at));
  std::size_t i = name_end;
  while (i < text.size() && text[i] == ',') {
    ++i;
    std::size_t name_stop = i;
    while (name_stop < text.size() && text[name_stop] != '=' && text[name_stop] != ',' && text[name_stop] != ':' &&
           !is_space(text[name_stop]) && text[name_stop] != '"') {
      ++name_stop;
    }
    const std::string_view name = text.substr(i, name_stop - i);
    out += ',';
    out.append(name);
    i = name_stop;
    if (i >= text.size() || text[i] != '=') continue;
    const std::size_t end = value_end(text, i + 1);
    out += '=';
    out.append(is_secret_name(name) ? kRedacted : text.substr(i + 1, end - i - 1));
    i = end;
  }
  return i;
}

std::string redact_connection_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (may_start_here(text, i)) {
      if (const std::size_t end = copy_connection_string(text, i, out); end != i) {
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// "a=1&b" as "a=<redacted>&<redacted>": every value of a query or fragment.
void append_redacted_query(std::string_view query, std::string& out) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    if (const auto equals = piece.find('='); equals != std::string_view::npos) {
      out.append(piece.substr(0, equals + 1));
      if (equals + 1 < piece.size()) out.append(kRedacted);
    } else if (!piece.empty()) {
      out.append(kRedacted);
    }
    if (end == query.size()) break;
    out += '&';
    start = end + 1;
  }
}

bool ends_address(char c) { return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

// One web address, from its scheme to its last character.
void append_redacted_address(std::string_view address, std::string& out) {
  const std::size_t authority_start = address.find("://") + 3;
  const std::size_t authority_end = std::min(address.find_first_of("/?#", authority_start), address.size());
  const std::string_view authority = address.substr(authority_start, authority_end - authority_start);
  out.append(address.substr(0, authority_start));
  const auto at = authority.rfind('@');
  const auto colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
  if (colon != std::string_view::npos) {
    out.append(authority.substr(0, colon + 1));
    out.append(kRedacted);
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  const std::string_view rest = address.substr(authority_end);
  const std::size_t query = std::min(rest.find_first_of("?#"), rest.size());
  out.append(rest.substr(0, query));
  if (query == rest.size()) return;
  const std::size_t fragment = std::min(rest.find('#', query), rest.size());
  if (rest[query] == '?') {
    out += '?';
    append_redacted_query(rest.substr(query + 1, fragment - query - 1), out);
  }
  if (fragment < rest.size()) {
    out += '#';
    append_redacted_query(rest.substr(fragment + 1), out);
  }
}

std::string redact_addresses(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t marker = text.find("://");
  while (marker != std::string_view::npos) {
    std::size_t start = marker;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < marker && !is_alpha(text[start])) ++start;  // a scheme begins with a letter
    std::size_t end = marker + 3;
    while (end < text.size() && !ends_address(text[end])) ++end;
    if (start < marker) {
      out.append(text.substr(copied, start - copied));
      append_redacted_address(text.substr(start, end - start), out);
      copied = end;
    }
    marker = text.find("://", std::max(end, marker + 3));
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  constexpr std::array<std::string_view, 6> kWords{"pass", "token", "secret", "key", "credential", "auth"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::string redact_secrets(std::string_view text) {
  // Most texts hold neither form: no need to look further.
  if (text.find(',') == std::string_view::npos && text.find("://") == std::string_view::npos) {
    return std::string(text);
  }
  return redact_addresses(redact_connection_strings(text));
}

}  // namespace tolvaren
