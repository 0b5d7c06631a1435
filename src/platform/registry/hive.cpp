/*
 * Converts between the ".reg" text of an HKEY_LOCAL_MACHINE hive and its in-memory Key tree, and
 * provides the Key and Hive lookups and edits. Parsing splits the text into lines, checks UTF-8
 * and the header, and reads each section and value into a flat table of nodes found by folded
 * name. Build then turns that table into the Key tree with subkeys sorted. Formatting walks the
 * tree depth first and writes each value as a quoted string, a dword, or hex bytes. Key's subkey
 * methods depend on subkeys staying sorted by folded name, because lookup is a binary search.
 */
#include "platform/registry/hive.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/number/integer.h"
#include "platform/registry/errors.h"
#include "platform/registry/text.h"

namespace zelk::reg::detail {
namespace {

// The value types as plain numbers, for comparing with Value::type and for writing hex(N).
constexpr std::uint32_t kSz = static_cast<std::uint32_t>(ValueType::Sz);
constexpr std::uint32_t kBinary = static_cast<std::uint32_t>(ValueType::Binary);
constexpr std::uint32_t kDWord = static_cast<std::uint32_t>(ValueType::DWord);

// regedit breaks hex data lines before they pass this width.
constexpr std::size_t kHexLineWidth = 76;

// Only space and tab count; a line's trailing carriage return is removed when the lines are split.
bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII A–Z is lowered, so "DWORD:" and "Dword:" both match the prefix "dword:".
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (a != prefix[i]) return false;  // prefix is given in lower case
  }
  return true;
}

// Up to maxDigits hex digits, the whole of s; nullopt otherwise.
std::optional<std::uint32_t> ParseHexNumber(std::string_view s, std::size_t maxDigits) {
  // The length test comes first, so with maxDigits 2 the token "0ff" is refused even though its
  // value would fit in a byte.
  if (s.size() > maxDigits) return std::nullopt;
  return TryParseInteger<std::uint32_t>(s, {Blanks::None, Signs::None, 16});
}

// Little-endian, as Windows stores a REG_DWORD: 0x12345678 gives the bytes 78 56 34 12.
std::string DWordBytes(std::uint32_t n) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return b;
}

// The inverse of DWordBytes: it reads b[3] first into the high bits. b must hold at least four
// bytes, and AppendValue checks this before calling.
std::uint32_t DWordOf(std::string_view b) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(b[i]);
  return n;
}

// The lower_bound comparator for subkeys; it folds the stored name on each comparison.
bool NameLess(const Key& a, std::string_view folded) {
  return FoldCase(a.name) < folded;
}

class Parser {
 public:
  // lines_ holds views into text, so text must outlive the parser. Because the loop runs while
  // start <= size, a text ending in "\n" gets a final empty line, and an empty text gets one empty
  // line.
  Parser(std::string_view text, const std::string& fileName) : file_(fileName) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      start = end + 1;
    }
  }

  // Blank or whitespace-only text is an empty hive. UTF-8 is checked on every line before parsing
  // starts, so an error names the bad line itself. Node 0 is the root, and no value is accepted
  // until a section line has set current.
  Hive Parse() {
    if (std::all_of(lines_.begin(), lines_.end(),
                    [](std::string_view l) { return Trim(l).empty(); }))
      return Hive{};
    for (line_ = 0; line_ < lines_.size(); ++line_)
      if (!IsValidUtf8(lines_[line_])) Fail("the text is not valid UTF-8");
    line_ = 0;
    if (Trim(lines_[0]) != kHeader)
      Fail("the file does not begin with \"" + std::string(kHeader) + "\"");
    nodes_.emplace_back();  // HKEY_LOCAL_MACHINE
    std::optional<std::size_t> current;
    for (line_ = 1; line_ < lines_.size(); ++line_) {
      const std::string_view line = Trim(lines_[line_]);
      if (line.empty() || line.front() == ';') continue;
      if (line.front() == '[') {
        current = NodeOf(ParseSection(line));
      } else if (line.front() == '"' || line.front() == '@') {
        if (!current) Fail("a value outside of any key");
        // ReadContinued can move line_ past continuation lines, so a name error from SetValue is
        // reported at the line where the value began.
        const std::size_t firstLine = line_;
        Value value = ParseValue(line);
        try {
          SetValue(*current, std::move(value));
        } catch (const RegistryError& e) {
          line_ = firstLine;
          Fail(e.what());
        }
      } else {
        Fail("unexpected text");
      }
    }
    Hive hive;
    // Build moves names and values out of nodes_, so a Parser can produce only one hive.
    Build(0, hive.root);
    return hive;
  }

 private:
  // line_ counts from zero, so the message adds one.
  [[noreturn]] void Fail(const std::string& what) const {
    throw RegistryError(file_ + ": line " + std::to_string(line_ + 1) + ": " + what);
  }

  // The caller has already seen '['. "[HKEY_LOCAL_MACHINE\SOFTWARE\Zelk]" gives {"SOFTWARE",
  // "Zelk"}. The root name alone gives an empty path, and the root name matches in any letter
  // case. A trailing backslash leaves an empty last name, which is refused.
  KeyPath ParseSection(std::string_view line) {
    if (line.back() != ']') Fail("a key line must end with \"]\"");
    const std::string_view inner = line.substr(1, line.size() - 2);
    if (!inner.empty() && inner.front() == '-') Fail("a key deletion line has no place here");
    const std::size_t sep = inner.find('\\');
    const std::string_view root = inner.substr(0, sep);
    std::string foldedRoot = FoldCase(root);
    if (foldedRoot != FoldCase(kRootName))
      Fail("a key outside of HKEY_LOCAL_MACHINE: " + std::string(root));
    KeyPath path;
    if (sep == std::string_view::npos) return path;
    std::string_view rest = inner.substr(sep + 1);
    while (true) {
      const std::size_t next = rest.find('\\');
      const std::string_view name = rest.substr(0, next);
      if (name.empty()) Fail("an empty key name");
      path.emplace_back(name);
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
    return path;
  }

  // A quoted string starting at s[0] == '"'; returns it unescaped and moves s past the closing
  // quote.
  std::string ParseQuoted(std::string_view& s) {
    std::string out;
    std::size_t i = 1;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') break;
      if (c == '\\') {
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
          Fail("a backslash must be doubled inside quotes");
        out += s[++i];
      } else {
        out += c;
      }
    }
    if (i >= s.size()) Fail("a quoted text without its closing quote");
    s.remove_prefix(i + 1);
    return out;
  }

  // "@" names the default value, whose name stays empty. For example, "X"=dword:5 gives the four
  // bytes 05 00 00 00, and "X"="ab" gives the UTF-16LE bytes for ab followed by two zero bytes.
  Value ParseValue(std::string_view line) {
    Value value;
    if (line.front() == '@') {
      line.remove_prefix(1);
    } else {
      value.name = ParseQuoted(line);
    }
    line = Trim(line);
    if (line.empty() || line.front() != '=') Fail("\"=\" expected after the value name");
    line = Trim(line.substr(1));
    if (line == "-") Fail("a value deletion has no place here");
    if (!line.empty() && line.front() == '"') {
      std::string text = ParseQuoted(line);
      if (!Trim(line).empty()) Fail("unexpected text after the closing quote");
      value.type = kSz;
      value.data = Utf8ToUtf16Le(text) + std::string(2, '\0');
    } else if (StartsWithNoCase(line, "dword:")) {
      const auto n = ParseHexNumber(line.substr(6), 8);
      if (!n) Fail("a dword value needs 1 to 8 hex digits");
      value.type = kDWord;
      value.data = DWordBytes(*n);
    } else if (StartsWithNoCase(line, "hex")) {
      // The hex branch works on the joined text, since "hex" matched without regard to case.
      // Stripping three characters removes that word. "hex(7):" sets type 7. If the ')' is
      // missing, the type is nullopt and Fail throws before close is used.
      std::string dataText = ReadContinued(line);
      std::string_view rest = dataText;
      rest.remove_prefix(3);
      value.type = kBinary;
      if (!rest.empty() && rest.front() == '(') {
        const std::size_t close = rest.find(')');
        const auto type = close == std::string_view::npos
                              ? std::nullopt
                              : ParseHexNumber(rest.substr(1, close - 1), 8);
        if (!type) Fail("a value type hex(N) needs N in hex digits");
        value.type = *type;
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':') Fail("\":\" expected after hex");
      value.data = ParseHexBytes(rest.substr(1));
    } else {
      Fail("unknown value data");
    }
    return value;
  }

  // The data of a hex value with its continuation lines ("...,\" then "  ...") joined.
  std::string ReadContinued(std::string_view first) {
    // A trailing backslash is dropped and the next trimmed line is appended: "hex:01,02,\"
    // followed by "  03" gives "hex:01,02,03". A missing or blank next line is an error.
    std::string data(Trim(first));
    while (!data.empty() && data.back() == '\\') {
      data.pop_back();
      if (line_ + 1 >= lines_.size() || Trim(lines_[line_ + 1]).empty())
        Fail("the continued line is missing");
      ++line_;
      data += Trim(lines_[line_]);
    }
    return data;
  }

  // An empty list gives empty data ("hex:"). One trailing comma after at least one byte is
  // accepted, as in "01,02,". Each token must be one or two hex digits.
  std::string ParseHexBytes(std::string_view list) {
    std::string bytes;
    list = Trim(list);
    if (list.empty()) return bytes;
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view token = Trim(list.substr(0, comma));
      const bool last = comma == std::string_view::npos;
      if (token.empty() && last && !bytes.empty()) break;  // a trailing comma
      const auto b = ParseHexNumber(token, 2);
      if (!b) Fail("bad hex byte \"" + std::string(token) + "\"");
      bytes += static_cast<char>(*b);
      if (last) break;
      list = list.substr(comma + 1);
    }
    return bytes;
  }

  // The tree while it is read: each key and value is found by its folded name in a hash table,
  // and the subkeys are put in order once at the end, so that reading stays linear in the file's
  // size however many keys share a parent and in whatever order the file lists them.
  struct Node {
    // The key name as first spelled in the file; later spellings in other letter cases reuse this
    // node.
    std::string name;
    std::vector<Value> values;
    std::unordered_map<std::string, std::size_t> value_at;  // folded name -> index in values
    std::unordered_map<std::string, std::size_t> child_at;  // folded name -> index in nodes_
  };

  // The node of the key path, with the missing keys created.
  std::size_t NodeOf(const KeyPath& path) {
    // The walk starts at node 0, the root. An existing child is reused in whatever case the path
    // spells it, and only a newly created name is checked.
    std::size_t node = 0;
    for (const std::string& name : path) {
      std::string folded = FoldCase(name);
      const auto found = nodes_[node].child_at.find(folded);
      if (found != nodes_[node].child_at.end()) {
        node = found->second;
        continue;
      }
      try {
        CheckName(name, "key");
      } catch (const RegistryError& e) {
        Fail(e.what());
      }
      const std::size_t child = nodes_.size();
      nodes_.emplace_back().name = name;
      nodes_[node].child_at.emplace(std::move(folded), child);
      node = child;
    }
    return node;
  }

  // As Key::SetValue: a value named again keeps its place and the case of its first name.
  void SetValue(std::size_t node, Value value) {
    Node& n = nodes_[node];
    std::string folded = FoldCase(value.name);
    const auto found = n.value_at.find(folded);
    if (found != n.value_at.end()) {
      Value& old = n.values[found->second];
      old.type = value.type;
      old.data = std::move(value.data);
      return;
    }
    // Only a new name is checked; a name that was found already passed this check when it was
    // first stored.
    CheckName(value.name, "value");
    n.value_at.emplace(std::move(folded), n.values.size());
    n.values.push_back(std::move(value));
  }

  // Children are sorted by folded name in plain byte order, which is the order FindSubkey's
  // lower_bound expects. Recursion depth equals key depth.
  void Build(std::size_t node, Key& key) {
    Node& n = nodes_[node];
    key.name = std::move(n.name);
    key.values = std::move(n.values);
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(n.child_at.size());
    for (const auto& [folded, child] : n.child_at) order.emplace_back(folded, child);
    std::sort(order.begin(), order.end());
    key.subkeys.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) Build(order[i].second, key.subkeys[i]);
  }

  std::string file_;
  std::vector<std::string_view> lines_;
  std::size_t line_ = 0;
  std::vector<Node> nodes_;
};

// Only backslash and quote are escaped: a"b is written as "a\"b".
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The text of a string value when it can be written in quotes and read back to the same bytes.
std::optional<std::string> QuotableText(const std::string& data) {
  if (data.size() < 2 || data.size() % 2 != 0 || data[data.size() - 1] != '\0' ||
      data[data.size() - 2] != '\0')
    return std::nullopt;
  std::string text = Utf16LeToUtf8(std::string_view(data).substr(0, data.size() - 2));
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return std::nullopt;
  if (Utf8ToUtf16Le(text) + std::string(2, '\0') != data) return std::nullopt;
  return text;
}

// A line breaks after a comma once it reaches kHexLineWidth. lineStart is set two characters back,
// so the indent counts toward the next line's width. The last byte has no comma after it.
void AppendHex(std::string& out, std::string_view prefix, const std::string& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::size_t lineStart = out.size();
  out += prefix;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
    if (i + 1 == data.size()) break;
    out += ',';
    if (out.size() - lineStart >= kHexLineWidth) {
      out += "\\\n  ";
      lineStart = out.size() - 2;
    }
  }
  out += '\n';
}

// Forms are tried in order: a quotable string, a four-byte dword, "hex:" for binary, and otherwise
// hex(N). A string that cannot be quoted, or a dword that is not four bytes long, is written as
// hex(N) with N its own type, so its bytes survive a rewrite unchanged.
void AppendValue(std::string& out, const Value& v) {
  std::string head = v.name.empty() ? "@=" : Quote(v.name) + "=";
  if (v.type == kSz) {
    if (auto text = QuotableText(v.data)) {
      out += head + Quote(*text) + "\n";
      return;
    }
  }
  if (v.type == kDWord && v.data.size() == 4) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::uint32_t n = DWordOf(v.data);
    out += head + "dword:";
    // Always eight lowercase digits: 5 is written as 00000005.
    for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(n >> shift) & 0xF];
    out += '\n';
    return;
  }
  if (v.type == kBinary) {
    AppendHex(out, head + "hex:", v.data);
    return;
  }
  std::string type;
  // Lowercase hex without leading zeros and at least one digit: 0 gives "0", 0x20 gives "20".
  for (std::uint32_t n = v.type; n != 0 || type.empty(); n >>= 4)
    type.insert(type.begin(), "0123456789abcdef"[n & 0xF]);
  AppendHex(out, head + "hex(" + type + "):", v.data);
}

// Each key gets its own section even when it has no values, so empty keys survive a rewrite. A
// blank line ends the values, and subkeys follow depth first.
void AppendKey(std::string& out, const Key& key, const std::string& path) {
  out += "[" + path + "]\n";
  for (const Value& v : key.values) AppendValue(out, v);
  out += '\n';
  for (const Key& sub : key.subkeys) AppendKey(out, sub, path + "\\" + sub.name);
}

}  // namespace

// The subkeys are kept in the order of their folded names, which is also the order in which two
// names are the same name.
const Key* Key::FindSubkey(std::string_view name) const {
  // lower_bound finds the first name not less than the folded one; only an equal folded name is a
  // match.
  const std::string folded = FoldCase(name);
  const auto at = std::lower_bound(subkeys.begin(), subkeys.end(), folded, NameLess);
  return at != subkeys.end() && FoldCase(at->name) == folded ? &*at : nullptr;
}

Key* Key::FindSubkey(std::string_view name) {
  return const_cast<Key*>(static_cast<const Key*>(this)->FindSubkey(name));
}

// Returns the existing key when one matches in any letter case. Otherwise the new key is inserted
// where the folded order needs it. The returned reference points into subkeys, so a later
// insertion into the same parent can move it.
Key& Key::AddSubkey(std::string_view name) {
  if (Key* k = FindSubkey(name)) return *k;
  CheckName(name, "key");
  const std::string folded = FoldCase(name);
  auto at = std::lower_bound(subkeys.begin(), subkeys.end(), folded, NameLess);
  Key key;
  key.name = std::string(name);
  return *subkeys.insert(at, std::move(key));
}

bool Key::RemoveSubkey(std::string_view name) {
  const Key* key = FindSubkey(name);
  if (!key) return false;
  // The found pointer is turned back into an index into subkeys.
  subkeys.erase(subkeys.begin() + (key - subkeys.data()));
  return true;
}

const Value* Key::FindValue(std::string_view name) const {
  // Values are kept in written order rather than sorted, so lookup scans them in turn.
  for (const Value& v : values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

void Key::SetValue(std::string_view name, std::uint32_t type, std::string data) {
  for (Value& v : values) {
    if (SameName(v.name, name)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  }
  CheckName(name, "value");
  values.push_back(Value{std::string(name), type, std::move(data)});
}

bool Key::RemoveValue(std::string_view name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (SameName(it->name, name)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

KeyPath SplitKeyPath(std::string_view path) {
  // "\SMTP//Web\" gives {"SMTP", "Web"}. An empty text gives the empty path, which is the root.
  KeyPath names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

const Key* Hive::Find(const KeyPath& path) const {
  // An empty path returns the root.
  const Key* key = &root;
  for (const std::string& name : path) {
    key = key->FindSubkey(name);
    if (!key) return nullptr;
  }
  return key;
}

Key* Hive::Find(const KeyPath& path) {
  return const_cast<Key*>(static_cast<const Hive*>(this)->Find(path));
}

Key& Hive::Create(const KeyPath& path) {
  Key* key = &root;
  // A name that fails CheckName throws partway, after the keys before it in the path have already
  // been created.
  for (const std::string& name : path) key = &key->AddSubkey(name);
  return *key;
}

bool Hive::Remove(const KeyPath& path) {
  if (path.empty()) throw RegistryError("HKEY_LOCAL_MACHINE itself cannot be deleted");
  // The parent is the path minus its last name; a missing parent returns false.
  Key* parent = Find(KeyPath(path.begin(), path.end() - 1));
  return parent && parent->RemoveSubkey(path.back());
}

std::string Hive::StoredPath(const KeyPath& path) const {
  // With a stored key "Software", the path {"SOFTWARE", "New"} gives "Software\New". Once a key is
  // missing, the rest of the path keeps the names as given.
  std::string out;
  const Key* key = &root;
  for (const std::string& name : path) {
    key = key ? key->FindSubkey(name) : nullptr;
    if (!out.empty()) out += '\\';
    out += key ? key->name : name;
  }
  return out;
}

void CheckName(std::string_view name, const char* what) {
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    throw RegistryError(std::string("a ") + what +
                        " name cannot hold line breaks or zero characters");
  if (!IsValidUtf8(name))
    throw RegistryError(std::string("a ") + what + " name is not valid UTF-8");
}

Hive ParseHive(std::string_view text, const std::string& fileName) {
  // converted holds the UTF-8 form of a UTF-16LE text. It must live until Parse returns, because
  // the parser's line views point into it.
  std::string converted;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  } else if (text.starts_with("\xFF\xFE")) {
    converted = Utf16LeToUtf8(text.substr(2));
    text = converted;
  }
  return Parser(text, fileName).Parse();
}

std::string FormatHive(const Hive& hive) {
  // The header is followed by a blank line. The root gets its own section only when it holds
  // values, since each subkey section names the full path.
  std::string out = std::string(kHeader) + "\n\n";
  if (!hive.root.values.empty()) {
    out += "[" + std::string(kRootName) + "]\n";
    for (const Value& v : hive.root.values) AppendValue(out, v);
    out += '\n';
  }
  for (const Key& sub : hive.root.subkeys)
    AppendKey(out, sub, std::string(kRootName) + "\\" + sub.name);
  return out;
}

}  // namespace zelk::reg::detail
