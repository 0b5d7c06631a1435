#include "db/connect.h"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>

#include "base/number/integer.h"

namespace zelk::db {

namespace {

bool Contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

// Whether the text is a connection string or URI rather than a service name.
bool IsConnInfo(const std::string& server) {
  return Contains(server, "=") || Contains(server, "://");
}

// The options the connection string leaves unset, with our values. A service name's own file
// cannot be read here: it gets our values (a connection string "service=NAME connect_timeout=30"
// keeps its own).
std::vector<std::pair<const char*, std::string>> BoundOptions(const std::string& server) {
  std::vector<std::pair<const char*, std::string>> bounds = {
      {"connect_timeout", std::to_string(kConnectTimeout)},
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(kKeepaliveIdle)},
      {"keepalives_interval", std::to_string(kKeepaliveInterval)},
      {"keepalives_count", std::to_string(kKeepaliveCount)},
      {"tcp_user_timeout", std::to_string(kUserTimeout)},
  };
  if (!IsConnInfo(server)) return bounds;
  char* error = nullptr;
  PQconninfoOption* given = PQconninfoParse(server.c_str(), &error);
  if (error) PQfreemem(error);
  if (!given) return bounds;  // the connection itself reports what is wrong with the string
  for (const PQconninfoOption* o = given; o->keyword; ++o) {
    if (o->val == nullptr) continue;
    const std::string keyword = o->keyword;
    // Keepalives the string sets in any way are the string's: ours would mix with them.
    const bool keepalive = keyword.rfind("keepalives", 0) == 0;
    std::erase_if(bounds, [&](const auto& b) {
      return keyword == b.first || (keepalive && std::string(b.first).rfind("keepalives", 0) == 0);
    });
  }
  PQconninfoFree(given);
  return bounds;
}

// The values of a connection string, by keyword; none for a service name or a text that does not
// parse (the connection itself reports what is wrong with it).
std::vector<std::pair<std::string, std::string>> GivenOptions(const std::string& server) {
  std::vector<std::pair<std::string, std::string>> options;
  if (!IsConnInfo(server)) return options;
  char* error = nullptr;
  PQconninfoOption* given = PQconninfoParse(server.c_str(), &error);
  if (error) PQfreemem(error);
  if (!given) return options;
  for (const PQconninfoOption* o = given; o->keyword; ++o) {
    if (o->val != nullptr) options.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(given);
  return options;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    parts.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) return parts;
    from = comma + 1;
  }
}

}  // namespace

std::vector<ConnectTarget> ConnectTargets(const std::string& server) {
  std::vector<std::string> hosts, addrs, ports;
  for (const auto& [key, value] : GivenOptions(server)) {
    if (key == "host") hosts = SplitCommas(value);
    if (key == "hostaddr") addrs = SplitCommas(value);
    if (key == "port") ports = SplitCommas(value);
  }
  const std::size_t count = std::max(hosts.size(), addrs.size());
  if (count <= 1) return {ConnectTarget{}};
  auto pick = [count](const std::vector<std::string>& list, std::size_t i) {
    // A list of one applies to every host, as libpq has it; a list of another length is libpq's
    // to refuse, which it does for the first host.
    if (list.size() == count) return list[i];
    return list.size() == 1 ? list[0] : std::string();
  };
  std::vector<ConnectTarget> targets;
  for (std::size_t i = 0; i < count; ++i)
    targets.push_back({pick(hosts, i), pick(addrs, i), pick(ports, i)});
  return targets;
}

int OwnConnectTimeout(const std::string& server) {
  for (const auto& [key, value] : GivenOptions(server)) {
    if (key == "connect_timeout") {
      return std::max(0, TryParseInteger<int>(value, {.blanks = Blanks::Around}).value_or(0));
    }
  }
  return 0;
}

ConnectParams::ConnectParams(const std::string& server, const std::string& user,
                             const std::string& password, const ConnectTarget& target) {
  texts_.reserve(20);  // the pointers into it must stay put
  if (IsConnInfo(server))
    Add("dbname", server);  // expanded: the whole connection string
  else if (!server.empty())
    Add("service", server);
  // Later values win over the expanded string's (libpq skips empty ones).
  if (!target.host.empty()) Add("host", target.host);
  if (!target.hostaddr.empty()) Add("hostaddr", target.hostaddr);
  if (!target.port.empty()) Add("port", target.port);
  if (!user.empty()) Add("user", user);
  if (!password.empty()) Add("password", password);
  for (auto& [key, value] : BoundOptions(server)) {
    if (std::string(key) == "connect_timeout") timeoutBound_ = true;
    if (std::string(key) == "keepalives") keepaliveBound_ = true;
    Add(key, std::move(value));
  }
  Add("client_encoding", "UTF8");
  Add("fallback_application_name", "zelk");
  keys_.push_back(nullptr);
  values_.push_back(nullptr);
}

void ConnectParams::Add(const char* key, std::string value) {
  texts_.push_back(std::move(value));
  keys_.push_back(key);
  values_.push_back(texts_.back().c_str());
}

std::string ConnectState(const std::string& message) {
  if (Contains(message, "password authentication failed") ||
      Contains(message, "no password supplied"))
    return "28P01";
  if (Contains(message, "role \"") && Contains(message, "does not exist")) return "28000";
  return "08001";
}

}  // namespace zelk::db
