// The SMTP mail sender: one e-mail with file attachments per MailSend, described by three records
// that the caller fills and keeps alive for the life of the sender.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

// The SMTP connection.
struct TSMTPConnectInfo {
  std::string Host;
  int Port = 25;
  bool UseAuthentication = false;  // log in with Login and Password
  std::string Login;
  std::string Password;  // clear text; never written to the transcript or to an error text
  std::string Extra;     // not used by the sender

  // Bounds of the waits on the server, so that one that accepts and never answers, or trickles,
  // cannot hold the sender. A slow but working link passes them.
  std::chrono::milliseconds ConnectTimeout{60'000};  // connecting, greeting, EHLO and login
  long LowSpeedBytes = 10;                           // fewer bytes a second than this ...
  std::chrono::seconds LowSpeedTime{120};            // ... for this long ends the exchange
  // The whole exchange of one mail: the base, plus one second for every MailBytesPerSecond bytes
  // of the message, so that a large package over a slow link still goes.
  std::chrono::seconds MailTimeBase{600};
  long MailBytesPerSecond = 1024;
  // The wait for the server's reply once the whole message has gone (after the final "."): a
  // server that took the mail and holds back its verdict is given up after this, below the
  // low-speed window, so that the journal names this limit.
  std::chrono::seconds FinalReplyTime{90};
  // The wait for the server's goodbye (its reply to QUIT): the verdict on the mail is in by then,
  // and an accepted mail went whatever comes of it.
  std::chrono::milliseconds QuitReplyTime{5000};
};

// The sender part of the message.
struct TEMailMessageComInfo {
  std::string
      CharSet;  // character set of the encoded headers and of the body; empty = Windows-1251
  std::string FromAddress;  // lower-cased in place by the sender's constructor
  std::string FromName;
  std::string Organization;  // Organization header when not empty
  bool IsEncoded = false;    // kept for callers; the message is always MIME-encoded
};

// The message. Every string but Subject is a comma list (see common/commalist.h): a name or path
// with a blank in it must be double-quoted. Body lines become the lines of the text part. The
// attachments are the paths of AttachPaths, each taken as it is, then those of AttachFiles.
struct TEMailMessageToInfo {
  std::string ToList;
  std::string BccList;  // envelope recipients only: no Bcc header is written
  std::string AttachFiles;
  std::string Subject;
  std::string Body;
  std::vector<std::string> AttachPaths;
};

// Every failure the sender detects. Kind: 0 connection settings, 1 connecting, 2 message settings,
// 3 sending. ReplyCode is the sender's ReplyCode() at the moment of the failure (kind 3 only).
// Limit is not empty when a bound of the waits or a stop ended the exchange: one line naming the
// server and the limit, for the journal.
class EByEmailError : public std::runtime_error {
 public:
  EByEmailError(const std::string& Message, int Kind, int ReplyCode, std::string Limit = {})
      : std::runtime_error(Message),
        kind_(Kind),
        reply_code_(ReplyCode),
        limit_(std::move(Limit)) {}
  int Kind() const noexcept { return kind_; }
  int ReplyCode() const noexcept { return reply_code_; }
  const std::string& Limit() const noexcept { return limit_; }

 private:
  int kind_;
  int reply_code_;
  std::string limit_;
};

class TDM_ByEmail {
 public:
  using TFileNotFoundEvent = std::function<void(TDM_ByEmail& Sender, const std::string& FileName)>;

  // All three records are required (std::invalid_argument otherwise). FromAddress of AMsgComInfo
  // is lower-cased in place.
  TDM_ByEmail(TSMTPConnectInfo* ASMTPConnectInfo, TEMailMessageComInfo* AMsgComInfo,
              TEMailMessageToInfo* AMsgToInfo);
  ~TDM_ByEmail();
  TDM_ByEmail(const TDM_ByEmail&) = delete;
  TDM_ByEmail& operator=(const TDM_ByEmail&) = delete;

  // Connects, builds the message from the records, sends it and closes the connection again.
  //  - true: the server accepted the message for every recipient.
  //  - EByEmailError: every failure of the exchange (kinds above); the connection is closed.
  //  - another exception: a failure outside the exchange, such as an attachment that exists but
  //    cannot be read; the connection is closed too.
  //  - false: the exchange ended without an error but the message was not handed to the server.
  //    libcurl reports every such case as an error, so false is not expected; a caller must still
  //    count it as a failed attempt, never as a sent mail.
  // A listed attachment that does not exist is left out, noted in the transcript and passed to
  // OnFileNotFound; the mail still goes.
  [[nodiscard]] bool MailSend();
  // The same with the recipients (a comma list, as ToList) and the attachment paths (each taken as
  // it is) given here in place of the message record's ToList and AttachPaths; its other fields,
  // AttachFiles included, are used as they are. The record is not changed.
  [[nodiscard]] bool MailSend(const std::vector<std::string>& AttachPaths,
                              const std::string& ToList);

  TFileNotFoundEvent OnFileNotFound;
  // Asked while the exchange waits on the server (about once a second): true ends it at once, as
  // a failure whose Limit says it was stopped. Optional.
  std::function<bool()> StopRequested;
  // The owner's stop, seen at once while the exchange waits: the exchange gives way to it, the
  // goodbye included, as to StopRequested. Optional.
  std::stop_token Stop;

  // Results of the last MailSend.
  const std::vector<std::string>& Log() const noexcept { return FLog; }  // the transcript
  int PartCount() const noexcept { return FPartCount; }  // attachments; -1 until built
  const std::string& AttachmentFiles() const noexcept { return FAttachmentFiles; }
  const std::string& AddresList() const noexcept { return FAddresList; }
  const std::string& BcCopyList() const noexcept { return FBcCopyList; }
  int ReplyCode() const noexcept { return FReplyCode; }  // of the failed send; 0 otherwise
  bool IsConnected() const noexcept { return FConnected; }

 private:
  struct Session;
  friend struct Session;

  void CheckConnectParams();
  void PrepareMessage(Session& session);
  void PrepareHeader();
  [[noreturn]] void RaiseMailError(int Kind, const std::string& Text, std::string Limit = {});
  void AddLog(std::string entry);
  static std::string TimeStamp();

  TSMTPConnectInfo* FConnectInfo;
  TEMailMessageComInfo* FMsgComInfo;
  TEMailMessageToInfo* FMsgToInfo;
  bool FConnected = false;
  std::vector<std::string> FLog;
  int FPartCount = -1;
  std::string FAttachmentFiles;
  std::string FAddresList;
  std::string FBcCopyList;
  int FReplyCode = 0;
};

}  // namespace zelk
