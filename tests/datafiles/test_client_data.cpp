// The client data file against the reference database: one transaction per client, the client
// row, the sub-list table, the clear rule, set_lAST_UPDATE, and what ends a client or the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "datafiles_fixture.h"
#include "db/db.h"
#include "import/uProcessorsDataFiles_ClientData.h"

namespace zelk::test {
namespace {

const char kRoot[] = "EmitentID=\"7\" FilialNum=\"1\"";

std::string Doc(const std::string& body, const std::string& root = kRoot) {
  return Cp1251Document("<ClientData " + root + ">" + body + "</ClientData>");
}

std::string Client(int id, const std::string& extra = "InBL=\"0\"", const std::string& lists = "") {
  return "<Client ID=\"" + std::to_string(id) + "\" Type=\"2\" Name=\"Client " +
         std::to_string(id) + "\" RptName=\"R" + std::to_string(id) + "\" EMail=\"c" +
         std::to_string(id) +
         "@example.org\" SLALFlag=\"1\" SLINFlag=\"0\" MLALFlag=\"1\" MLINFlag=\"0\" " + extra +
         ">" + lists + "</Client>";
}

class ClientData : public DataFileTest {
 protected:
  std::string Run(const std::string& bytes) {
    return RunFile<TClientDataFactory>("data.xml", bytes);
  }
  // The zelk_id of the committed clients, in order.
  std::vector<std::string> ClientIds() {
    std::vector<std::string> ids;
    for (const auto& row : db->Rows("SELECT zelk_id FROM zelk.clients ORDER BY zelk_id"))
      ids.push_back(row[0].value_or(""));
    return ids;
  }
  std::string WebIdOf(int zelkId) {
    return Scalar("SELECT client_id_web FROM zelk.clients WHERE zelk_id = " +
                  std::to_string(zelkId));
  }
  std::vector<std::string> Procs() {
    std::vector<std::string> procs;
    for (const auto& c : Calls()) procs.push_back(c.proc.substr(c.proc.find('.') + 1));
    return procs;
  }
};

TEST_F(ClientData, ClientRowsAndTheLogOfAFile) {
  EXPECT_EQ(
      Run(Doc(std::string("<Client id=\"1\" TYPE=\"2\" name=\"Иванов &#9786;\" RptName=\"R1\" "
                          "EMail=\"c1@example.org\" SLALFlag=\"1\" SLINFlag=\"0\" MLALFlag=\"1\" "
                          "MLINFlag=\"0\" InBL=\"1\" Phone=\"555\"><InBL>9</InBL></Client>") +
              "<client ID=\"5\"/><Other/>" + Client(2, "InBL=\"0\" phone=\"777\""))),
      "");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Procs(), (std::vector<std::string>{"ins_emitent_owner_data", "clientdata_update",
                                               "clientdata_update", "set_last_update"}));
  auto calls = Calls("clientdata_update");
  const LoggedCall& c = calls[0];
  EXPECT_EQ(c.Param("p_zelk_emitent_id"), "7");  // the header's numbers, not the web id
  EXPECT_EQ(c.Param("p_zelk_filial_num"), "1");
  EXPECT_EQ(c.Param("p_zelk_client_id"), "1");
  EXPECT_EQ(c.Param("p_zelk_client_type"), "2");
  EXPECT_EQ(c.Param("p_zelk_client_name"), "\"Иванов ?\"");
  EXPECT_EQ(c.Param("p_name_for_report"), "\"R1\"");
  EXPECT_EQ(c.Param("p_zelk_client_mail"), "\"c1@example.org\"");
  EXPECT_EQ(c.Param("p_zelk_client_phone"), "\"555\"");
  EXPECT_EQ(c.Param("p_zelk_client_inbl"), "1");
  EXPECT_EQ(c.Param("p_sl_al_debtor_sign"), "1");
  EXPECT_EQ(c.Param("p_sl_in_debtor_sign"), "0");
  EXPECT_EQ(c.Param("p_ml_al_debtor_sign"), "1");
  EXPECT_EQ(c.Param("p_ml_in_debtor_sign"), "0");
  EXPECT_EQ(c.Param("p_error_txt"), "null");
  EXPECT_EQ(calls[1].Param("p_zelk_client_phone"), "\"\"");  // "phone" is not "Phone"
  EXPECT_EQ(calls[1].Param("p_error_txt"), "null");

  const std::string web = Scalar("SELECT emitent_id_web FROM zelk.emitents");
  EXPECT_EQ(Texts(true), (std::vector<std::string>{"EmitentWebID = " + web, "ClientData begin",
                                                   "ClientData end", "Set date of last update"}));
  const std::vector<std::string> all = Texts();
  const std::vector<std::string> dump = {"-----------------------",
                                         "ClientWebID = " + WebIdOf(1),
                                         "EmitentNum = 7",
                                         "FilialNum = 1",
                                         "EmitentWebID = " + web,
                                         "ClientPetrolID = 1",
                                         "TypeClient = 2",
                                         "ClientName = Иванов ?",
                                         "ClientNameForReport = R1",
                                         "Email = c1@example.org",
                                         "Phone = 555",
                                         "SignDayliLimitCommon = 1",
                                         "SignDayliLimitIndivid = 0",
                                         "SignMonthlyLimitCommon = 1",
                                         "SignMonthlyLimitIndivid = 0"};
  ASSERT_GE(all.size(), 2 + dump.size());
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.begin() + 2 + dump.size()), dump);
}

TEST_F(ClientData, AFailingClientIsRolledBackAndTheNextIsWritten) {
  EXPECT_EQ(Run(Doc(Client(1) + Client(2, "") + Client(3))), "");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1", "3"}));
  // The error names the web identifier the record holds: the first client's.
  EXPECT_EQ(Texts(true)[2], "Error: ClientWebID = " + WebIdOf(1));
  EXPECT_EQ(Texts(true)[3], "Error: Attribute \"InBL\" not found in element \"Client\"");
  EXPECT_TRUE(Logged("ClientData end"));
  EXPECT_TRUE(Logged("Set date of last update"));
}

// A client's COMMIT travels with the next client's first call. When the commit fails, the error
// is still the committed client's, written after its lines and before the next client's, and the
// next client is written all the same; the last client's commit is not left unsent.
TEST_F(ClientData, AClientWhoseCommitFailsIsNamedAndTheNextIsWritten) {
  db->Exec(R"sql(
    CREATE FUNCTION zelk_test.refuse_two() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.zelk_id = 2 THEN RAISE EXCEPTION 'client 2 refused at commit'; END IF;
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER refuse_two AFTER INSERT OR UPDATE ON zelk.clients
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION zelk_test.refuse_two();
  )sql");
  struct Case {
    std::string file;
    std::vector<std::string> written;
  };
  const Case cases[] = {{Doc(Client(1) + Client(2) + Client(3)), {"1", "3"}},
                        {Doc(Client(1) + Client(2)), {"1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.size());
    db->Exec("TRUNCATE zelk.clients");
    lines.clear();
    EXPECT_EQ(Run(c.file), "");
    EXPECT_EQ(ClientIds(), c.written);
    const auto all = Texts();
    const auto at = [&](const std::string& text) {
      return std::find(all.begin(), all.end(), text) - all.begin();
    };
    const auto error = at("Error: client 2 refused at commit");
    ASSERT_LT(error, static_cast<long>(all.size()));
    EXPECT_EQ(all[error - 1].rfind("Error: ClientWebID = ", 0), 0u) << all[error - 1];
    EXPECT_NE(all[error - 1], "Error: ClientWebID = " + WebIdOf(1));
    EXPECT_LT(at("ClientPetrolID = 2"), error);
    EXPECT_LT(error, at("ClientData end"));
    if (c.written.size() == 2) {
      EXPECT_LT(error, at("ClientPetrolID = 3"));
    }
  }
}

TEST_F(ClientData, TheFirstClientsErrorNamesWebIdZero) {
  EXPECT_EQ(Run(Doc(Client(1, "InBL=\"x\"") + Client(2))), "");
  EXPECT_EQ(Texts(true)[2], "Error: ClientWebID = 0");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"2"}));
}

TEST_F(ClientData, AnErrorTextOfTheClientRowNamesTheIdThatCallReturned) {
  // The second call reports an error and returns no identifier: the line names 0, not the first
  // client's identifier.
  onLine = [this](const std::string& line) {
    if (line == "ClientPetrolID = 1") Fault("clientdata_update", 0, "client refused");
  };
  EXPECT_EQ(Run(Doc(Client(1) + Client(2))), "");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(Logged("Error: ClientWebID = 0"));
  EXPECT_TRUE(Logged("Error: client refused"));
}

TEST_F(ClientData, SubListsRunInTheirOrderUnderTheirTimeKeys) {
  const std::pair<const char*, const char*> expected[] = {
      {"Holders", "Holder"},
      {"ADClientsParams", "ADClientParams"},
      {"Accounts", "Accounts"},
      {"DRReqs", "DrResult"},
      {"ConfDRReqs", "ConfirmDr"},
      {"DDReqs", "DdResult"},
      {"ConfDDReqs", "ConfirmDd"},
      {"Cards", "Cards"},
      {"TRNs", "Transaction"},
      {"RCLReqs", "OilResult"},
      {"ConfRCLReqs", "ConfirmOil"},
      {"ConfChHolderReqs", "ConfirmChHolder"},
      {"ConfLostCardReqs", "ConfirmBlockCard"},
      {"IBSs", "Ibs"},
      {"ClientMifare", "MifareOnClient"},
  };
  const auto& table = TClientDataFactory::SubLists();
  ASSERT_EQ(table.size(), std::size(expected));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].ListName, expected[i].first);
    EXPECT_EQ(table[i].TimeKey, expected[i].second);
  }
}

TEST_F(ClientData, AClientWhoseSubListFailsIsRolledBackWhole) {
  // The holder procedure refuses: the client's row goes with its sub-list, the next client stays.
  Fault("infoclientdata_holder", 1, "holder refused");
  EXPECT_EQ(
      Run(Doc(Client(1) + Client(2, "InBL=\"0\"", "<holders><Holder>Пётр</Holder></holders>") +
              Client(3))),
      "");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1", "3"}));
  const auto always = Texts(true);
  ASSERT_EQ(always.size(), 6u) << ::testing::PrintToString(always);
  // The identifier its own row was given before the sub-list failed.
  const std::string secondId = std::to_string(std::stoll(WebIdOf(1)) + 1);
  EXPECT_EQ(always[2], "Error: ClientWebID = " + secondId);
  EXPECT_EQ(always[3].rfind("Error: ", 0), 0u) << always[3];
  EXPECT_EQ(always[4], "ClientData end");
  EXPECT_EQ(always[5], "Set date of last update");
}

// The card calls of a client are queued and checked when the client commits. When one of them
// failed before a later record of the same client cannot be read, the client's error is the
// call's, as it would have been with the calls made one at a time.
TEST_F(ClientData, AQueuedCallThatFailedBeforeAReadErrorIsTheClientsError) {
  // The first client's card prepares the card call, so that the second client's cards are queued;
  // the server refuses them from the second client on.
  onLine = [this](const std::string& line) {
    if (line == "ClientPetrolID = 2")
      Fault("infoclientdata_card", std::nullopt, std::nullopt, "card refused");
  };
  const std::string cards =
      "<Cards DataType=\"2\"><Card Num=\"A\"/><Card Num=\"B\"><Purse "
      "Balance=\"1\"/></Card></Cards>";
  EXPECT_EQ(Run(Doc(Client(1, "InBL=\"0\"", "<Cards DataType=\"2\"><Card Num=\"Z\"/></Cards>") +
                    Client(2, "InBL=\"0\"", cards) + Client(3))),
            "");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1", "3"}));
  const auto always = Texts(true);
  ASSERT_GE(always.size(), 4u) << ::testing::PrintToString(always);
  EXPECT_EQ(always[2], "Error: ClientWebID = " + std::to_string(std::stoll(WebIdOf(1)) + 1));
  EXPECT_EQ(always[3], "Error: card refused");
}

TEST_F(ClientData, SetLastUpdateRunsAfterTheLoopAndItsFailureIsOnlyLogged) {
  Fault("set_last_update", std::nullopt, std::nullopt, "last update refused");
  EXPECT_EQ(Run(Doc(Client(1))), "");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1"}));
  const auto always = Texts(true);
  ASSERT_EQ(always.size(), 4u);
  EXPECT_EQ(always[2], "ClientData end");
  EXPECT_EQ(always[3], "Error: last update refused");
}

TEST_F(ClientData, WhatRunsForEmptyAndRootlessFiles) {
  EXPECT_EQ(Run(Doc("<Other/>")), "");
  EXPECT_EQ(Procs(), (std::vector<std::string>{"ins_emitent_owner_data", "set_last_update"}));
  EXPECT_EQ(Texts(true)[1], "ClientData begin");
  EXPECT_EQ(Texts(true)[2], "ClientData end");

  // A file without a root is no document (cut before it, or holding a prolog alone): refused
  // before anything is written, the date of the last update included.
  for (const char* bytes : {"<?xml version=\"1.0\"?><!-- nothing -->", "<?xml version=\"1.0\" en",
                            "<?xml version=\"1.0\"?>\r\n<!-- a comment cu", ""}) {
    SCOPED_TRACE(bytes);
    db->Exec("DELETE FROM zelk_test.call_log");
    lines.clear();
    EXPECT_NE(Run(bytes), "");
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Texts().empty());  // no line: the package's processing journals the error
  }
}

TEST_F(ClientData, AFailingHeaderSkipsEverythingAfterIt) {
  EXPECT_EQ(Run(Doc(Client(1), "FilialNum=\"1\"")), "'' is not a valid integer value");
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Texts().empty());  // no line: the package's processing journals the error
  EXPECT_FALSE(FileExists("data.xml"));
}

TEST_F(ClientData, AFileThatFailsToLoadWritesNothingHoweverLateItFails) {
  // The clients are read one at a time, after the whole file has been checked.
  std::string clients;
  for (int i = 1; i <= 300; ++i) clients += Client(i);
  std::string attributes;
  for (int i = 0; i <= kXmlMaxAttributes; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"not well-formed at the end", Doc(clients + "<Client>"), "Opening and ending tag mismatch"},
      {"an element of too many attributes at the end", Doc(clients + "<Client" + attributes + "/>"),
       "Element \"Client\" has more than 100 attributes"},
      {"an entity declared",
       Cp1251Document("<!DOCTYPE ClientData [<!ENTITY e \"x\">]><ClientData " + std::string(kRoot) +
                      ">" + clients + Client(301, "InBL=\"&e;\"") + "</ClientData>"),
       "Document type declarations are not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    const std::string error = Run(c.bytes);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(ClientIds().empty());
    EXPECT_TRUE(Texts().empty());  // no line: the package's processing journals the error
    EXPECT_FALSE(FileExists("data.xml"));
  }
}

TEST_F(ClientData, WhatTheReaderCannotFinishInTheLastClientWritesNothingAndSaysWhy) {
  // Each way a file can fail only where the reader of one client at a time gets to it, placed in
  // the last client: the file is refused before its header is written, with the reader's reason.
  const auto clients = [](int count, const std::string& lists = "") {
    std::string body;
    for (int i = 1; i < count; ++i) body += Client(i, "InBL=\"0\"", lists.empty() ? "" : lists);
    return body;
  };
  const auto declared = [](const std::string& encoding, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\r\n<ClientData " +
           std::string(kRoot) + ">" + body + "</ClientData>\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  // A byte that the declared single-byte code page has no character for. The conversion says so;
  // the parser's own decoder of US-ASCII leaves the parser to stop at the byte.
  struct Gap {
    const char* encoding;
    char byte;
    const char* reason;
  };
  const Gap gaps[] = {
      {"windows-1250", '\x98', "input conversion failed"},
      {"windows-1251", '\x98', "input conversion failed"},
      {"windows-1252", '\x81', "input conversion failed"},
      {"windows-1253", '\xAA', "input conversion failed"},
      {"windows-1254", '\x81', "input conversion failed"},
      {"windows-1257", '\xA1', "input conversion failed"},
      {"ISO-8859-3", '\xA5', "input conversion failed"},
      {"ISO-8859-6", '\xA1', "input conversion failed"},
      {"ISO-8859-7", '\xAE', "input conversion failed"},
      {"ISO-8859-8", '\xA1', "input conversion failed"},
      {"US-ASCII", '\x80', "Byte 0x80 is not ASCII"},
  };
  for (const Gap& gap : gaps)
    cases.push_back(
        {std::string(gap.encoding) + ", the byte in the last of 9 clients",
         declared(gap.encoding,
                  clients(9) + Client(9, std::string("InBL=\"0\" Note=\"a") + gap.byte + "b\"")),
         gap.reason});
  const std::string huge(11 * 1024 * 1024, 'x');
  cases.push_back({"a text node of 11 MB in the last of 20,000 clients",
                   Doc(clients(20000) + Client(20000, "InBL=\"0\"", "<Note>" + huge + "</Note>")),
                   "huge text node"});
  cases.push_back({"an attribute value of 11 MB in the last of 20,000 clients",
                   Doc(clients(20000) + Client(20000, "InBL=\"0\" Note=\"" + huge + "\"")),
                   "Huge input lookup"});
  std::string deep;
  for (int i = 0; i < 300; ++i) deep = "<a>" + deep + "</a>";
  cases.push_back({"nesting 300 deep in the last of 20,000 clients",
                   Doc(clients(20000) + Client(20000, "InBL=\"0\"", deep)),
                   "Excessive depth in document: 256"});
  // 4,500 names before the last client: the reader's table of names has been emptied and
  // refilled by then.
  std::string named;
  for (int i = 1; i <= 50; ++i) {
    std::string extra = "<Extra";
    for (int k = 0; k < 90; ++k)
      extra += " n" + std::to_string(i) + "_" + std::to_string(k) + "=\"1\"";
    named += Client(i, "InBL=\"0\"", extra + "/>");
  }
  cases.push_back({"a name table past its reset, then a mismatched end tag",
                   Doc(named + Client(51, "InBL=\"0\"", "<Extra n1_0=\"1\"></n1_0>")),
                   "Opening and ending tag mismatch"});
  cases.push_back({"a byte that is no UTF-8 in the last of 9 clients",
                   declared("UTF-8", clients(9) + Client(9,
                                                         "InBL=\"0\" Note=\"a\xFF"
                                                         "b\"")),
                   "Invalid UTF-8 byte sequence"});
  cases.push_back({"an overlong form in a CDATA section of the last of 5 clients",
                   declared("UTF-8", clients(5) + Client(5, "InBL=\"0\"",
                                                         "<IBSs><IBS><IBSGUID><![CDATA[g\xC0\xBC"
                                                         "]]></IBSGUID></IBS></IBSs>")),
                   "Invalid UTF-8 byte sequence"});
  cases.push_back({"a byte order mark before a Windows-1251 declaration",
                   "\xEF\xBB\xBF" + declared("windows-1251", clients(5)),
                   "The byte order mark contradicts the declared encoding"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    const std::string error = Run(c.bytes);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error.substr(0, 300);
    EXPECT_NE(error.find("data.xml, line "), std::string::npos) << error.substr(0, 300);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(ClientIds().empty());
    EXPECT_TRUE(Texts().empty());  // no line: the package's processing journals the error
    EXPECT_FALSE(FileExists("data.xml"));
  }
}

TEST_F(ClientData, AFileChangedWhileItLoadsLoadsTheBytesItsCheckRead) {
  // The check and the load read the same bytes: a file cut or rewritten in place once its
  // check has passed loads as it was checked, every client of it. The file is read in pieces of
  // 64 KB: most of it is read after the change.
  const std::string note(1000, 'n');
  std::string clients;
  for (int i = 1; i <= 3000; ++i) clients += Client(i, "InBL=\"0\" Note=\"" + note + "\"");
  const std::string bytes = Doc(clients);
  const std::string file = Folder() + "data.xml";
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"cut", [&] { std::filesystem::resize_file(file, bytes.size() / 3); }},
      {"rewritten in place",
       [&] {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(static_cast<std::streamoff>(bytes.size() / 2));
         out << "</ClientData><Client ID=\"999\"/>";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->Exec("DELETE FROM zelk.clients");
    lines.clear();
    bool changed = false;
    onLine = [&](const std::string& line) {
      if (line == "ClientPetrolID = 2" && !std::exchange(changed, true)) c.change();
    };
    EXPECT_EQ(Run(bytes), "");
    EXPECT_TRUE(changed);
    EXPECT_EQ(ClientIds().size(), 3000u);
    EXPECT_TRUE(Logged("Set date of last update"));
  }
  onLine = nullptr;
}

TEST_F(ClientData, ALostSessionFailsTheFileWithoutSetLastUpdate) {
  onLine = [this](const std::string& line) {
    if (line == "ClientPetrolID = 2") KillSession();
  };
  const std::string error = Run(Doc(Client(1) + Client(2) + Client(3)));
  EXPECT_NE(error, "");
  EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1"}));  // committed before the loss
  EXPECT_FALSE(Logged("ClientData end"));
  EXPECT_FALSE(Logged("Set date of last update"));
  // The client is named; its error, which fails the file, is the package's to journal.
  EXPECT_EQ(Texts(true).back().rfind("Error: ClientWebID = ", 0), 0u) << Texts(true).back();
  EXPECT_FALSE(Logged("Error: " + error));
  for (const auto& c : Calls()) EXPECT_NE(c.proc, "zelk_exp_utils.set_last_update");
  EXPECT_FALSE(FileExists("data.xml"));
}

TEST_F(ClientData, ClearRule) {
  struct Case {
    const char* name;
    const char* list;
    bool clears;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"DataType 1", "<Accounts DataType=\"1\" DataTypeTotal=\"9\"><A/></Accounts>", true},
      {"no DataTypeTotal", "<Accounts DataType=\"2\"><A/></Accounts>", true},
      {"total equals the child elements",
       "<Accounts DataType=\"2\" DataTypeTotal=\"3\" x=\"1\">t<A/><B/><C/></Accounts>", true},
      {"total differs", "<Accounts DataType=\"2\" DataTypeTotal=\"3\"><A/><B/></Accounts>", false},
      {"total in another case is absent",
       "<Accounts DataType=\"2\" datatypetotal=\"5\"><A/><B/></Accounts>", true},
      {"DataType in any case", "<Accounts datatype=\"1\" DataTypeTotal=\"5\"/>", true},
      {"DataType 01 is not 1", "<Accounts DataType=\"01\" DataTypeTotal=\"5\"/>", false},
      {"no DataType", "<Accounts DataTypeTotal=\"0\"/>", false,
       "Attribute \"DataType\" not found in element \"Accounts\""},
      {"total not an integer", "<Accounts DataType=\"2\" DataTypeTotal=\"x\"/>", false,
       "'x' is not a valid integer value"},
  };
  auto p = Make<TClientDataFactory>("none.xml");
  db::TOraSession& session = *connection->Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db->Exec("DELETE FROM zelk_test.call_log");
    lines.clear();
    WriteFile("list.xml", c.list);
    XmlDocument doc(Folder() + "list.xml");
    try {
      p->ClearDataOnClient(42, session, 4, doc.Root());
      EXPECT_EQ(c.error, nullptr);
    } catch (const std::exception& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    session.Commit();
    auto calls = Calls("clear_date_on_client");
    if (!c.clears) {
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Param("p_client_web_id"), "42");
    EXPECT_EQ(calls[0].Param("p_data_type"), "4");
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{"-----------------------", "    ClearDataOnClient begin",
                                        "    ClientWebID = 42", "    ClientDataType = 4",
                                        "    ClearDataOnClient end", "-----------------------"}));
  }
}

TEST_F(ClientData, SetLastUpdateOnALostSessionFailsTheFile) {
  auto p = Make<TClientDataFactory>("none.xml");
  db::TOraSession& session = *connection->Connect();
  p->SetLastUpdate(session);
  EXPECT_TRUE(Logged("Set date of last update"));
  session.ExecSQL("SELECT 1");
  session.Commit();
  KillSession();
  EXPECT_ANY_THROW(p->SetLastUpdate(session));
}

}  // namespace
}  // namespace zelk::test
