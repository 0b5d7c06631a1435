// The processors of the client-list confirmation and client-list files, and the client records
// that the client list and the client data file write (the client data file's own processor:
// uProcessorsDataFiles_ClientData).
#pragma once

#include <cstdint>
#include <string>

#include "import/uDataFiles.h"

namespace zelk {

class TParamsStorage;

// ---- Client list confirmation

// One confirmation: the client's number, type and state, taken by position.
class TConfirmClientState : public TPersistentObject {
 public:
  explicit TConfirmClientState(std::int32_t EmitentWebID) : EmitentWebID(EmitentWebID) {}

  std::int32_t EmitentWebID;
  std::int32_t ID = 0;
  std::int32_t State = 0;
  std::int32_t Type = 0;

  void ReadFromXml(XmlNode Client) override;
  void WriteToDb(db::TOraSession& Session) override;
};

class TClientListConfirmFactory : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;
  void Execute() override;
};

// ---- Client list

class TClient : public TPersistentObject {
 public:
  // Settings gives the login rules; it outlives the client.
  TClient(std::int32_t EmitentWebID, const TParamsStorage& Settings)
      : EmitentWebID(EmitentWebID), settings_(Settings) {}

  std::string Name;
  std::string RptName;  // the name for reports
  std::string EMail;
  std::int32_t EmitentWebID;
  std::int32_t LoginGenerate = 0;  // computed, 0 or 1
  std::int32_t ID = 0;
  std::int32_t InBL = 0;
  std::int32_t LoginOnCardOrEmail = 0;  // computed, 0 or 1
  std::string MaxCrdNum;                // the maximum number of cards, as written
  std::int32_t PassOfCardNumber = 0;    // computed, 0 or 1
  // Debtor flags of the daily and monthly limits, common and individual.
  std::int32_t SLALFlag = 0;
  std::int32_t SLINFlag = 0;
  std::int32_t MLALFlag = 0;
  std::int32_t MLINFlag = 0;
  std::string Phone;
  std::int32_t TrnCount = 0;
  std::int32_t Type = 0;

  void ReadFromXml(XmlNode Client) override;
  void WriteToDb(db::TOraSession& Session) override;
  // The client's extended dump lines, after its row is written.
  void Dump(const TLogClient& To) const;
  // The three login values from the login settings of Settings.
  void SetLoginPolicy(std::int32_t TrnCount, const TParamsStorage& Settings);

 private:
  const TParamsStorage& settings_;
};

class TClientListFactory : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;
  void Execute() override;
};

// ---- Client data

// A client as the client data file writes it: read from its element's attributes.
class TClientForDataFile : public TClient {
 public:
  TClientForDataFile(const TPackageInfo& Header, const TParamsStorage& Settings)
      : TClient(Header.EmitentWebID, Settings),
        EmitentNum(Header.EmitentID),
        FilialNum(Header.FilialNum) {}

  std::int32_t ClientWebID = 0;  // returned by CLIENTDATA_UPDATE
  std::int32_t EmitentNum;       // the header's emitent number
  std::int32_t FilialNum;        // the header's filial number

  void ReadFromXml(XmlNode Client) override;
  void WriteToDb(db::TOraSession& Session) override;
  // The client's extended dump lines, after its row is written.
  void Dump(const TLogClient& To) const;
};

// Registers the client-list confirmation and client-list processors under their kinds (the
// client data processor registers itself: uProcessorsDataFiles_ClientData.h).
void RegisterClientProcessors(TProcessorRegistry& Registry, const TParamsStorage& Settings);

}  // namespace zelk
