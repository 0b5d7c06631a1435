// The RequestData documents that an export run sends to a processing centre: Windows-1251 text,
// a fixed header, one section of ready row fragments (two in the document that carries the client
// list), split into further documents once a document reaches the size limit.
//
// The database hands every row over as a ready XML fragment in UTF-8. The builder converts it to
// Windows-1251 as it appends it; a character that Windows-1251 cannot hold becomes a numeric
// character reference ("&#8364;"), so nothing is lost. Apart from that it adds nothing to a
// fragment and escapes nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/value.h"

namespace zelk {

// The 58 characters every document begins with.
inline constexpr std::string_view kRequestDataHeader =
    "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?><RequestData>";
inline constexpr std::string_view kRequestDataClose = "</RequestData>";
// A document is closed as soon as its text, before the close tags, has reached this many bytes.
inline constexpr std::size_t kRequestDataLimit = 1'500'000;

// The sections in the order a main run produces them for one emitent.
enum class TSection {
  LostCardReqs,
  ClientList,
  TRNs,
  DRReqs,
  IBSConf,
  ConfDRReqs,
  DDReqs,
  ConfDDReqs,
  RCLReqs,
  ConfRCLReqs,
  ChHolderReqs,
  POSPrices,
};

// "<IBSConf> " carries a blank after the tag; every other open tag is plain.
std::string_view SectionOpenTag(TSection Section);
std::string_view SectionCloseTag(TSection Section);

// Appends UTF-8 text to Windows-1251 bytes (characters without a Windows-1251 form become
// "&#N;"). Raises cp::CodepageError for text that is not UTF-8.
void AppendCp1251(std::string& Out, std::string_view Utf8);

// Builds the documents of one emitent and hands each finished one to Deliver, which receives the
// document's text up to its section's close tags (the delivery appends "</RequestData>") and must
// not keep the reference. At most one document is open at a time. When Deliver raises, the
// document is dropped and the error goes on to the caller.
class TRequestDataDocument {
 public:
  using TDeliver = std::function<void(std::string& Document)>;

  explicit TRequestDataDocument(TDeliver Deliver, std::size_t Limit = kRequestDataLimit);

  bool IsOpen() const { return open_; }
  // Bytes of the open document so far.
  std::size_t Size() const { return doc_.size(); }
  // Drops the open document, if any, without delivering it (a run that failed part-way).
  void Discard();

  // A plain section (every section but ClientList and TRNs): rows in cursor order. A row opens a
  // document when none is open; a document that has reached the limit after a row is closed and
  // delivered; EndSection closes and delivers the last one. A section without rows yields no
  // document. Suffix is appended after the fragment as it stands (ASCII).
  void BeginSection(TSection Section);
  void AddRow(std::string_view Utf8, std::string_view Suffix = {});
  void EndSection();

  // The client list and the transactions, one emitent of a main run: the first document holds the
  // whole client list (never split) followed by the TRNs section; transaction rows follow, wrapped
  // in TrnGroup elements by client type, in as many documents as the limit asks for. EndTrns
  // delivers the last one, so there is always at least the first document.
  void BeginClientList();
  void AddClient(std::string_view Utf8);
  void BeginTrns();
  void AddTrn(int ClientType, std::string_view Utf8);
  void EndTrns();

 private:
  void Open(std::string_view OpenTags);
  void Deliver();
  void CloseTrnDocument();

  TDeliver deliver_;
  std::size_t limit_;
  std::string doc_;
  bool open_ = false;
  TSection section_ = TSection::LostCardReqs;
  std::optional<int> group_;  // client type of the open TrnGroup in the open document
  bool trnWritten_ = false;   // some transaction row of this emitent has been written
};

// The format error of an RCLReqs row pattern (the message names the pattern).
class EFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An RCLReqs row: Pattern with its specifiers filled by the two texts DateBegin (argument 0) and
// DateOf (argument 1), as the general format routine fills string arguments. A specifier is
// "%" [index ":"] ["-"] [width] ["." precision] ("s" | "S"): the index picks the argument (the
// next plain specifier takes the one after it), otherwise the specifiers take the arguments in
// turn; the precision keeps at most that many characters, the width pads with blanks on the left
// (on the right with "-"). Characters are those of the Windows-1251 text, one per letter whatever
// its UTF-8 length. "%%" is a percent sign. Any other conversion, a "*", a specifier without an
// argument left or a lone "%" at the end raises EFormatError "Format '<pattern>' invalid or
// incompatible with argument". The pattern comes from the database: it is only ever read here,
// never handed to printf-style formatting.
std::string FormatRclRow(std::string_view Pattern, std::string_view DateBegin,
                         std::string_view DateOf);

// The text of a field value as the run writes it into documents: numbers with "," as decimal
// separator, dates as "dd.mm.yyyy hh:nn:ss" (the time left out at midnight), NULL as empty text.
std::string FieldText(const db::Value& Value);

// "yyyymmddhhnnss" (24-hour clock), the date that completes a DRReqs row.
std::string FormatDrDate(db::DateTime Value);

}  // namespace zelk
