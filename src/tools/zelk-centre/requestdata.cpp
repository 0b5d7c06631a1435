/*
 * Serves each RequestData post: numbers it, reads its line of the answers file into a Scripted
 * answer, keeps the body as a numbered file and notes it in index.tsv, then returns the answer to
 * the HTTP server. ReadScript and NameTags are the helpers; the counters sequence_ and
 * connections_ feed the /stats route. Storing comes before answering, and a document that cannot
 * be stored is answered 500 instead of its scripted answer.
 */
#include "requestdata.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>
#include <utility>

#include "answers.h"

namespace zelk::centre {

namespace {

// The scripted answer for one document, or nothing to say.
struct Scripted {
  // True only when the line parsed in full; otherwise Handle answers the default result.
  bool given = false;
  std::chrono::milliseconds delay{0};
  int result = 0;
  int status = 200;
  bool drop = false;
};

Scripted ReadScript(const QString& file, std::uint64_t sequence) {
  Scripted s;
  if (file.isEmpty()) return s;
  QList<QByteArray> words = AnswerWords(file, sequence);
  // A delay that is no number voids the whole line: no delay, default answer.
  if (!TakeDelay(words, s.delay)) return s;
  bool ok = true;
  // E.g. close, or delay 200 close, which carries the delay along with the drop.
  if (words.size() == 1 && words[0] == "close") {
    s.drop = true;
  } else if (words.size() == 2 && words[0] == "status") {
    const auto status = NumberOf<int>(words[1]);
    s.status = status.value_or(0);
    ok = status.has_value();
  } else if (words.size() == 1) {
    const auto result = NumberOf<int>(words[0]);
    s.result = result.value_or(0);
    ok = result.has_value();
  } else {
    // An empty or missing line, or any other shape, leaves the default answer.
    return s;
  }
  s.given = ok;
  return s;
}

// "_E<emitent>_<section>" as far as the document tells them.
QString NameTags(const QByteArray& document) {
  // Only the first 64 KiB is searched, read as Latin-1; e.g. <RequestData><Cards emitent_id="42">
  // gives _E42_Cards.
  const QString head = QString::fromLatin1(document.left(64 * 1024));
  static const QRegularExpression emitent(R"re(emitent[a-z_]*\s*=\s*"(\d+)")re",
                                          QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression section(R"re(<RequestData>\s*<([A-Za-z]+))re");
  QString tags;
  if (const auto m = emitent.match(head); m.hasMatch()) tags += "_E" + m.captured(1);
  if (const auto m = section.match(head); m.hasMatch()) tags += "_" + m.captured(1);
  return tags;
}

}  // namespace

RequestDataService::RequestDataService(RequestDataSettings settings)
    : settings_(std::move(settings)) {
  // If the folder cannot be made, each later store fails and its request gets 500.
  QDir().mkpath(settings_.storeDir);
}

HttpResponse RequestDataService::Handle(const HttpRequest& request) {
  // Counts every request, stored or not; the N-th takes line N of the answers file.
  const std::uint64_t sequence = ++sequence_;
  // A set, so each connection counts once however many documents it carried.
  connections_.insert(request.connection);
  const Scripted script = ReadScript(settings_.answersFile, sequence);

  HttpResponse response;
  response.delay = script.delay;
  response.drop = script.drop;
  int result = settings_.result;
  // A drop keeps the default result, which the index then shows as close.
  if (script.given && !script.drop) {
    result = script.result;
    response.status = script.status;
  }
  response.body = response.status == 200 ? QByteArray::number(result) : QByteArray("Error");

  // E.g. sequence 7 gives 000007 followed by the tags.
  const QString name =
      QString("%1%2.xml").arg(sequence, 6, 10, QChar('0')).arg(NameTags(request.body));
  QSaveFile document(QDir(settings_.storeDir).filePath(name));
  // Any failed step gives 500 instead of the scripted answer, and no index line is written.
  if (!document.open(QIODevice::WriteOnly) || document.write(request.body) != request.body.size() ||
      !document.commit()) {
    std::fprintf(stderr, "zelk-centre: cannot store %s\n", qPrintable(document.fileName()));
    HttpResponse failed;
    failed.status = 500;
    failed.body = "Cannot store the document";
    return failed;
  }
  QFile index(QDir(settings_.storeDir).filePath("index.tsv"));
  // If the index cannot be opened the line is skipped and the answer still goes out.
  if (index.open(QIODevice::Append)) {
    const QString answer = response.drop ? "close" : QString::number(result);
    // Drops are listed with status 0.
    index.write(QString("%1\t%2\t%3\t%4\t%5\t%6\n")
                    .arg(sequence)
                    .arg(request.connection)
                    .arg(request.body.size())
                    .arg(response.drop ? 0 : response.status)
                    .arg(answer, name)
                    .toUtf8());
  }
  std::printf("RequestData #%llu on connection %llu: %lld bytes -> %s\n",
              static_cast<unsigned long long>(sequence),
              static_cast<unsigned long long>(request.connection),
              static_cast<long long>(request.body.size()), response.body.constData());
  std::fflush(stdout);
  return response;
}

}  // namespace zelk::centre
