#include "db/connect.h"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>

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

}  // namespace

ConnectParams::ConnectParams(const std::string& server, const std::string& user,
                             const std::string& password) {
  texts_.reserve(16);  // the pointers into it must stay put
  if (IsConnInfo(server))
    Add("dbname", server);  // expanded: the whole connection string
  else if (!server.empty())
    Add("service", server);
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
