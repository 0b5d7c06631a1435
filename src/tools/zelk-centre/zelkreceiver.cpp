/*
 * Serves XML-RPC calls on /zelk_receiver: checks an HMAC-SHA256 of the body against the
 * X-Zelk-Signature header, reads a signed call into rows of named fields, and picks its answer
 * from the answers file in the zelk_receiver folder. ReadValue and ParseCall turn the call into a
 * Call, ReadScript gives the Script for its sequence number, and ArrayAnswer or FaultAnswer writes
 * the XML reply. Every call, signed or not, is stored as raw XML and listed in calls.tsv before
 * its answer goes back; signed calls also get a file of their rows. AddZelkReceiver builds the
 * service and registers its route.
 */
#include "zelkreceiver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "answers.h"

namespace zelk::centre {

namespace {

// The key used when ZELK_CENTRE_SECURE_KEY is unset.
constexpr const char* kDefaultKey = "GLIDORAFUMEK";

// Value holds Members and Member holds a Value, so Member is declared first; std::vector accepts
// the incomplete type.
struct Member;

// An XML-RPC value as far as the centre needs it.
struct Value {
  // Scalar fills type and text, Array fills items, Struct fills members.
  enum class Kind { Scalar, Array, Struct } kind = Kind::Scalar;
  // An XML-RPC value without a type element is a string.
  QString type = "string";
  QString text;
  std::vector<Value> items;
  std::vector<Member> members;  // a named pair of a value of its own type, declared apart
};

struct Member {
  QString name;
  Value value;
};

// Reads the <value> element the reader stands on, up to its end.
Value ReadValue(QXmlStreamReader& r) {
  Value v;
  QString text;
  bool typed = false;
  // Reads tokens until the first end element at this level, which is </value>, since each child
  // element is consumed whole by the branches below.
  while (!r.atEnd()) {
    r.readNext();
    if (r.isCharacters()) {
      // Kept only for an untyped value such as <value>abc</value>; around a typed element it is
      // whitespace and dropped.
      text += r.text();
    } else if (r.isStartElement()) {
      typed = true;
      const QString name = r.name().toString();
      if (name == "array") {
        v.kind = Value::Kind::Array;
        // Each <value> under <data> becomes one item, read recursively; any other element is
        // skipped.
        while (r.readNextStartElement()) {
          if (r.name() != QLatin1String("data")) {
            r.skipCurrentElement();
            continue;
          }
          while (r.readNextStartElement()) {
            if (r.name() == QLatin1String("value"))
              v.items.push_back(ReadValue(r));
            else
              r.skipCurrentElement();
          }
        }
      } else if (name == "struct") {
        v.kind = Value::Kind::Struct;
        while (r.readNextStartElement()) {
          if (r.name() != QLatin1String("member")) {
            r.skipCurrentElement();
            continue;
          }
          QString memberName;
          Value memberValue;
          while (r.readNextStartElement()) {
            if (r.name() == QLatin1String("name"))
              memberName = r.readElementText();
            else if (r.name() == QLatin1String("value"))
              memberValue = ReadValue(r);
            else
              r.skipCurrentElement();
          }
          // A member without a name element gets an empty name, and one without a value gets an
          // empty string.
          v.members.push_back({memberName, std::move(memberValue)});
        }
      } else {
        v.type = name;
        // E.g. <int>5</int> gives type int and text 5; readElementText leaves the reader on
        // </int>.
        v.text = r.readElementText();
      }
    } else if (r.isEndElement()) {
      break;  // </value>
    }
  }
  if (!typed) v.text = text;
  return v;
}

struct Call {
  QString function;
  // Each row: its fields by name, in order.
  std::vector<std::vector<std::pair<QString, QString>>> rows;
  // Empty when the call could be read.
  QString error;  // the call could not be read
};

Call ParseCall(const QByteArray& body) {
  Call call;
  QXmlStreamReader r(body);
  bool haveData = false;
  // The root must be methodCall; each param's value is read, and only struct members named data
  // that are arrays give rows.
  if (r.readNextStartElement() && r.name() == QLatin1String("methodCall")) {
    while (r.readNextStartElement()) {
      if (r.name() == QLatin1String("methodName")) {
        call.function = r.readElementText().trimmed();
      } else if (r.name() == QLatin1String("params")) {
        while (r.readNextStartElement()) {
          if (r.name() != QLatin1String("param")) {
            r.skipCurrentElement();
            continue;
          }
          while (r.readNextStartElement()) {
            if (r.name() != QLatin1String("value")) {
              r.skipCurrentElement();
              continue;
            }
            const Value v = ReadValue(r);
            for (const auto& [name, member] : v.members) {
              if (name != "data" || member.kind != Value::Kind::Array) continue;
              haveData = true;
              // Each array item's struct members become one row, in order, with repeated names
              // kept; an item that is no struct gives an empty row.
              for (const Value& row : member.items) {
                auto& fields = call.rows.emplace_back();
                for (const auto& [field, value] : row.members)
                  fields.emplace_back(field, value.text);
              }
            }
          }
        }
      } else {
        r.skipCurrentElement();
      }
    }
  } else if (!r.hasError()) {
    call.error = "not a methodCall";
  }
  if (r.hasError()) call.error = r.errorString();
  // A call with no data array is an error, but an empty data array gives a call with no rows.
  if (call.error.isEmpty() && !haveData) call.error = "no data set parameter \"data\"";
  return call;
}

struct Script {
  std::chrono::milliseconds delay{0};
  QString what = "all";  // all, none, ids, fail, fault, garbage, status, close
  std::vector<qlonglong> ids;
  int status = 200;
};

Script ReadScript(const QString& file, std::uint64_t sequence) {
  Script s;
  QList<QByteArray> words = AnswerWords(file, sequence);
  (void)TakeDelay(words, s.delay);  // a delay that is no number waits not at all
  // A missing file, a missing line or an empty line answers all.
  if (words.isEmpty()) return s;
  // Any unlisted word is kept and answered like all.
  s.what = QString::fromLatin1(words[0]);
  if (s.what == "ids") {
    // E.g. ids 7 8 gives 7 and 8; a word that is no number gives 0.
    for (qsizetype i = 1; i < words.size(); ++i)
      s.ids.push_back(NumberOf<qlonglong>(words[i]).value_or(0));
  } else if (s.what == "status" && words.size() == 2) {
    // A code that is no number gives 500.
    s.status = NumberOf<int>(words[1]).value_or(500);
  }
  return s;
}

QByteArray ArrayAnswer(const std::vector<qlonglong>& ids) {
  QByteArray out;
  QXmlStreamWriter w(&out);
  w.writeStartDocument();
  w.writeStartElement("methodResponse");
  w.writeStartElement("params");
  w.writeStartElement("param");
  w.writeStartElement("value");
  w.writeStartElement("array");
  w.writeStartElement("data");
  for (qlonglong id : ids) {
    w.writeStartElement("value");
    // Ids outside 32 bits go as i8, e.g. 3000000000; the rest as int.
    const bool fits =
        id >= std::numeric_limits<qint32>::min() && id <= std::numeric_limits<qint32>::max();
    w.writeTextElement(fits ? "int" : "i8", QString::number(id));
    w.writeEndElement();
  }
  // writeEndDocument closes every element still open, ending the array, params and response.
  w.writeEndDocument();
  return out;
}

// A fault with faultCode and faultString; the elements left open are closed by writeEndDocument.
QByteArray FaultAnswer(int code, const QString& text) {
  QByteArray out;
  QXmlStreamWriter w(&out);
  w.writeStartDocument();
  w.writeStartElement("methodResponse");
  w.writeStartElement("fault");
  w.writeStartElement("value");
  w.writeStartElement("struct");
  w.writeStartElement("member");
  w.writeTextElement("name", "faultCode");
  w.writeStartElement("value");
  w.writeTextElement("int", QString::number(code));
  w.writeEndElement();
  w.writeEndElement();
  w.writeStartElement("member");
  w.writeTextElement("name", "faultString");
  w.writeStartElement("value");
  w.writeTextElement("string", text);
  w.writeEndDocument();
  return out;
}

QString Escaped(const QString& value) {
  QString out;
  for (const QChar c : value) {
    // Backslash is doubled first so each escape reads back without doubt; tab, CR and LF are
    // escaped so a row stays one line with tabs only between fields, e.g. a tab inside a value
    // becomes backslash t.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

QString SafeName(const QString& function) {
  QString out;
  for (const QChar c : function)
    if (c.isLetterOrNumber() && c.unicode() < 128) out += c;
  return out.isEmpty() ? QString("unknown") : out.left(64);
}

// True only when open, full write and commit all succeed; QSaveFile leaves no partial file behind.
[[nodiscard]] bool Write(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

ZelkReceiverService::ZelkReceiverService(const QString& storeDir, QByteArray secureKey)
    : dir_(QDir(storeDir).filePath("zelk_receiver")), key_(std::move(secureKey)) {
  QDir().mkpath(dir_);
}

HttpResponse ZelkReceiverService::Handle(const HttpRequest& request) {
  // Counts every call, unsigned ones too, so line N of the answers file answers the N-th call
  // overall.
  const std::uint64_t sequence = ++sequence_;
  const QDir dir(dir_);
  const auto given = request.headers.find("x-zelk-signature");
  // Lower-case hex; the header is lowered too, so upper-case hex is also accepted.
  const QByteArray expected =
      QMessageAuthenticationCode::hash(request.body, key_, QCryptographicHash::Sha256).toHex();
  QString signature = "missing";
  if (given != request.headers.end()) {
    // Compared in full whatever the first difference, so the time taken tells nothing.
    const QByteArray got = given->second.toLower();
    // A length mismatch alone makes it bad; a shorter header is compared as zero bytes past its
    // end.
    unsigned diff = got.size() == expected.size() ? 0 : 1;
    for (qsizetype i = 0; i < expected.size(); ++i)
      diff |= static_cast<unsigned char>(expected[i]) ^
              static_cast<unsigned char>(i < got.size() ? got[i] : 0);
    signature = diff == 0 ? "ok" : "bad";
  }

  HttpResponse response;
  response.contentType = "text/xml; charset=utf-8";
  Call call;
  QString answered;
  // Unsigned calls are answered 403 at once: no parse, no script, no delay, and their file is
  // named unknown.
  if (signature != "ok") {
    response.status = 403;
    response.contentType = "text/plain";
    response.body = "Invalid signature";
    answered = "status 403";
  } else {
    call = ParseCall(request.body);
    const Script script = ReadScript(dir.filePath("answers"), sequence);
    // The delay holds back every answer below, faults included.
    response.delay = script.delay;
    // Only these two functions are served; an unreadable call or another name gets fault 1,
    // whatever the script says.
    const bool known =
        call.function == "ReceiveLostCardRequest" || call.function == "ReceiveChangeHolderRequest";
    if (!call.error.isEmpty() || !known) {
      response.body = FaultAnswer(1, call.error.isEmpty() ? "Unknown function " + call.function
                                                          : "Bad call: " + call.error);
      answered = "fault";
    } else if (script.what == "close") {
      response.drop = true;
      answered = "close";
    } else if (script.what == "status") {
      response.status = script.status;
      response.contentType = "text/plain";
      response.body = "Error";
      answered = "status " + QString::number(script.status);
    } else if (script.what == "fault") {
      response.body = FaultAnswer(2, "The receiver failed");
      answered = "fault";
    } else if (script.what == "garbage") {
      response.body = "this is not an answer";
      answered = "garbage";
    } else {
      std::vector<qlonglong> ids;
      if (script.what == "fail") {
        // fail answers a single -1.
        ids = {-1};
      } else if (script.what == "ids") {
        ids = script.ids;
      } else if (script.what != "none") {
        for (const auto& row : call.rows)
          for (const auto& [name, value] : row)
            if (name == "RequestID") ids.push_back(NumberOf<qlonglong>(value.toUtf8()).value_or(0));
      }
      response.body = ArrayAnswer(ids);
      QStringList texts;
      for (qlonglong id : ids) texts << QString::number(id);
      // E.g. ids 7,8; none gives just ids.
      answered = "ids " + texts.join(',');
    }
  }

  // E.g. 000003_ReceiveLostCardRequest.
  const QString base =
      QString("%1_%2").arg(sequence, 6, 10, QChar('0')).arg(SafeName(call.function));
  // The raw body is kept for every call.
  bool stored = Write(dir.filePath(base + ".xml"), request.body);
  // Rows only for signed calls: one line per row, name=value fields split by tabs.
  if (signature == "ok") {
    QString rows;
    for (const auto& row : call.rows) {
      QStringList fields;
      for (const auto& [name, value] : row) fields << Escaped(name) + "=" + Escaped(value);
      rows += fields.join('\t') + "\n";
    }
    // Written even when the body was not, but either failure leaves stored false.
    stored = Write(dir.filePath(base + ".tsv"), rows.toUtf8()) && stored;
  }
  QFile index(dir.filePath("calls.tsv"));
  // Any failure to store replaces the prepared answer with 500 and writes no index line.
  if (!stored || !index.open(QIODevice::Append)) {
    std::fprintf(stderr, "zelk-centre: cannot store call %s\n", qPrintable(base));
    HttpResponse failed;
    failed.status = 500;
    failed.body = "Cannot store the call";
    return failed;
  }
  // Columns: sequence, connection, function or -, row count, signature, answered.
  index.write(QString("%1\t%2\t%3\t%4\t%5\t%6\n")
                  .arg(sequence)
                  .arg(request.connection)
                  .arg(call.function.isEmpty() ? QString("-") : SafeName(call.function))
                  .arg(call.rows.size())
                  .arg(signature, answered)
                  .toUtf8());
  std::printf("zelk_receiver #%llu on connection %llu: %s, %zu rows, signature %s -> %s\n",
              static_cast<unsigned long long>(sequence),
              static_cast<unsigned long long>(request.connection),
              qPrintable(call.function.isEmpty() ? QString("-") : call.function), call.rows.size(),
              qPrintable(signature), qPrintable(answered));
  std::fflush(stdout);
  return response;
}

void AddZelkReceiver(HttpServer& server, const QString& storeDir) {
  // The key bytes are taken from the environment as they stand.
  const char* key = std::getenv("ZELK_CENTRE_SECURE_KEY");
  // HttpHandler is a std::function, which must be copyable, so the service is held by a shared
  // pointer that the handler captures and lives as long as the route.
  auto service = std::make_shared<ZelkReceiverService>(
      storeDir, QByteArray(key != nullptr ? key : kDefaultKey));
  server.Route("POST", "/zelk_receiver",
               [service](const HttpRequest& request) { return service->Handle(request); });
}

}  // namespace zelk::centre
