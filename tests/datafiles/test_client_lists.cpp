// Client-list confirmation and client-list files against the reference database, and the login
// policy of the client list.
#include <gtest/gtest.h>

#include "datafiles_fixture.h"
#include "import/uProcessorsDataFiles.h"

namespace zelk::test {
namespace {

// Root attributes for emitent 7, filial 1; WebId() and every expected "EmitentWebID = " line look
// up emitent_num_owner = 7, so the two must stay in step.
const char kRoot[] = "EmitentID=\"7\" FilialNum=\"1\"";

// Wraps the items in a ClientList root carrying the given root attributes; an empty body gives a
// list with no items, which still logs its begin and end lines.
std::string Doc(const std::string& root, const std::string& body) {
  return Cp1251Document("<ClientList " + root + ">" + body + "</ClientList>");
}

// A client-list item with every value; `extra` replaces nothing, it is appended.
std::string ListClient(int id, int type, const std::string& extra = "InBL=\"0\"") {
  return "<Client ID=\"" + std::to_string(id) + "\" Type=\"" + std::to_string(type) +
         "\" Name=\"Client " + std::to_string(id) + "\" RptName=\"R" + std::to_string(id) +
         "\" EMail=\"c" + std::to_string(id) +
         "@example.org\" MaxCrdNum=\"5\" SLALFlag=\"1\" SLINFlag=\"0\" MLALFlag=\"1\" "
         "MLINFlag=\"0\" TrnCount=\"3\" Phone=\"555\" " +
         extra + "/>";
}

class ClientLists : public DataFileTest {
 protected:
  template <class TProcessor>
  std::string Run(const std::string& bytes) {
    // Writes the bytes as list.xml and runs the given processor on it; the tests treat an empty
    // result as success and any other text as the error that ended the file.
    return RunFile<TProcessor>("list.xml", bytes);
  }
  std::string WebId() {
    // The web id the header stored for emitent 7; each procedure call must carry it as
    // p_emitent_id_web.
    return Scalar("SELECT emitent_id_web FROM zelk.emitents WHERE emitent_num_owner = 7");
  }
  // Row count of zelk.clients; "0" after a run shows that every write of the file was rolled back.
  std::string ClientRows() { return Scalar("SELECT count(*) FROM zelk.clients"); }
};

// The three values are taken by position, whether they come as ID/Type/State, as attributes of any
// name (a, b, c) or as child elements (X, Y, Z); the lower-case <client> item is not read.
TEST_F(ClientLists, ConfirmationsTakeThreeValuesByPosition) {
  EXPECT_EQ(Run<TClientListConfirmFactory>(
                Doc(std::string(kRoot) + " VersionUtils=\"2.1\"",
                    "<Client ID=\"1\" Type=\"2\" State=\"3\"/><Client a=\"4\" b=\"5\" c=\"6\"/>"
                    "<client ID=\"9\" Type=\"9\" State=\"9\"/>"
                    "<Client><X>7</X><Y>8</Y><Z>9</Z></Client>")),
            "");
  auto calls = Calls("clientlist_confirm_update");
  // Three calls from four items: the <client> item is skipped.
  ASSERT_EQ(calls.size(), 3u);
  const std::string web = WebId();
  // Row i holds the id, type and state expected from the i-th Client item, in document order.
  const std::string expected[3][3] = {{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].Param("p_emitent_id_web"), web);
    EXPECT_EQ(calls[i].Param("p_zelk_id"), expected[i][0]);
    EXPECT_EQ(calls[i].Param("p_zelk_type"), expected[i][1]);
    EXPECT_EQ(calls[i].Param("p_zelk_state"), expected[i][2]);
    EXPECT_EQ(calls[i].Param("p_error_txt"), "null");
  }
  // The version line comes from VersionUtils on the root; these five are the lines logged whatever
  // the detail setting.
  EXPECT_EQ(Texts(true), (std::vector<std::string>{"Package version: 2.1", "Emitent: 7 Filial: 1",
                                                   "EmitentWebID = " + web, "ClientConfirm begin",
                                                   "ClientConfirm end"}));
  const std::vector<std::string> all = Texts();
  // Among all lines the first four are the header and begin lines, so indices 4 to 6 hold the
  // first item's dump.
  const std::vector<std::string> firstDump(all.begin() + 4, all.begin() + 7);
  EXPECT_EQ(firstDump,
            (std::vector<std::string>{"P_ZELK_ID = 1", "P_ZELK_TYPE = 2", "P_ZELK_STATE = 3"}));
}

// With no VersionUtils, or with it spelled versionutils, the version reads as empty; lines is
// cleared so lines[0] belongs to this round.
TEST_F(ClientLists, VersionNeedsItsExactName) {
  for (const char* root : {"EmitentID=\"7\" FilialNum=\"1\"",
                           "EmitentID=\"7\" FilialNum=\"1\" versionutils=\"2.1\""}) {
    lines.clear();
    EXPECT_EQ(Run<TClientListConfirmFactory>(Doc(root, "")), "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "Package version: ");
  }
}

// The first item is valid and the second fails, yet no client row remains: a failure rolls back
// the whole file, and the run still returns no error.
TEST_F(ClientLists, AFailingConfirmationRollsBackTheFile) {
  struct Case {
    const char* name;
    const char* second;
    const char* error;
  };
  const Case cases[] = {
      {"two values", "<Client ID=\"4\" Type=\"5\"/>", "fewer than three values"},
      {"not an integer", "<Client ID=\"4\" Type=\"5\" State=\"x\"/>",
       "'x' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    EXPECT_EQ(Run<TClientListConfirmFactory>(
                  Doc(kRoot, std::string("<Client ID=\"1\" Type=\"2\" State=\"3\"/>") + c.second)),
              "");
    EXPECT_EQ(ClientRows(), "0");
    const auto always = Texts(true);
    // Six lines: version, emitent, web id, begin, the error and the end line.
    ASSERT_EQ(always.size(), 6u);
    EXPECT_NE(always[4].find(c.error), std::string::npos) << always[4];
    EXPECT_EQ(always[4].rfind("Error: ", 0), 0u);
    EXPECT_EQ(always[5], "ClientConfirm end");
  }
  // The error text of the procedure ends the list the same way.
  Fault("clientlist_confirm_update", std::nullopt, "unknown client");
  lines.clear();
  EXPECT_EQ(Run<TClientListConfirmFactory>(Doc(kRoot, "<Client ID=\"1\" Type=\"2\" State=\"3\"/>")),
            "");
  EXPECT_TRUE(Logged("Error: unknown client"));
  EXPECT_TRUE(Logged("ClientConfirm end"));
}

// Person settings turn on login, card-number login and password; the firm settings turn login
// generation off but card-number login on, so the firm item (ID 13) shows the split.
TEST_F(ClientLists, ClientListSendsEveryValue) {
  settings.GenerateLogin = true;
  settings.CardGrNumToLogin = true;
  settings.PasswordIsLogin = 1;
  settings.CheckTrnExists = false;
  settings.GenerateLoginForFirm = false;
  settings.CardGrNumToLoginFirm = true;
  // The lower-case attribute name is still read, TrnCount may come as a child element, and <client
  // ID="99"/> and <x/> are not items, so four of six elements give calls.
  EXPECT_EQ(Run<TClientListFactory>(
                Doc(kRoot,
                    "<Client ID=\"11\" Type=\"2\" name=\"Иванов &#9786;\" RptName=\"Отчёт\" "
                    "EMail=\"a@b.c\" InBL=\"1\" MaxCrdNum=\"12\" SLALFlag=\"1\" SLINFlag=\"2\" "
                    "MLALFlag=\"3\" MLINFlag=\"4\" Phone=\"555\"><TrnCount>5</TrnCount></Client>"
                    "<client ID=\"99\"/>" +
                        ListClient(12, 3) + ListClient(13, 1) + "<x/>" + ListClient(14, 1))),
            "");
  auto calls = Calls("clientlist_update");
  ASSERT_EQ(calls.size(), 4u);
  const LoggedCall& c = calls[0];
  EXPECT_EQ(c.Param("p_emitent_id_web"), WebId());
  EXPECT_EQ(c.Param("p_zelk_id"), "11");
  EXPECT_EQ(c.Param("p_zelk_type"), "2");
  // The character reference outside the code page arrives as '?', and text values reach the
  // procedure in quotes.
  EXPECT_EQ(c.Param("p_zelk_name"), "\"Иванов ?\"");
  EXPECT_EQ(c.Param("p_name_for_report"), "\"Отчёт\"");
  EXPECT_EQ(c.Param("p_zelk_email"), "\"a@b.c\"");
  EXPECT_EQ(c.Param("p_zelk_phone"), "\"\"");  // type 2: no phone
  EXPECT_EQ(c.Param("p_zelk_inbl"), "1");
  EXPECT_EQ(c.Param("p_graph_num_card"), "12");
  EXPECT_EQ(c.Param("p_sl_al_debtor_sign"), "1");
  EXPECT_EQ(c.Param("p_sl_in_debtor_sign"), "2");
  EXPECT_EQ(c.Param("p_ml_al_debtor_sign"), "3");
  EXPECT_EQ(c.Param("p_ml_in_debtor_sign"), "4");
  // Type 2 is a person: GenerateLogin 1, CardGrNumToLogin 1 and PasswordIsLogin 1 give 1, 1, 1.
  EXPECT_EQ(c.Param("p_generate_login"), "1");
  EXPECT_EQ(c.Param("p_card_or_email"), "1");
  EXPECT_EQ(c.Param("p_password_num_crd"), "1");
  EXPECT_EQ(calls[1].Param("p_zelk_phone"), "\"555\"");  // type 3 carries its phone
  EXPECT_EQ(calls[2].Param("p_generate_login"), "0");    // a firm: the firm settings
  EXPECT_EQ(calls[2].Param("p_card_or_email"), "1");
  EXPECT_EQ(calls[2].Param("p_password_num_crd"), "0");
  // One row for each of the four calls.
  EXPECT_EQ(ClientRows(), "4");

  // Index 0 is the web id line and index 1 "ClientList begin", so the first item's dump, opened by
  // the separator, starts at index 2.
  const std::vector<std::string> all = Texts();
  const std::vector<std::string> expectedDump = {"-----------------------",
                                                 "EmitentWebID = " + WebId(),
                                                 "ClientPetrolID = 11",
                                                 "TypeClient = 2",
                                                 "ClientName = Иванов ?",
                                                 "ClientNameForReport = Отчёт",
                                                 "Email = a@b.c",
                                                 "Phone = ",
                                                 "GenerateLogin = 1",
                                                 "LoginOnCardOrEmail = 1",
                                                 "MaxCardNumber = 12",
                                                 "PassOfCardNumber = 1",
                                                 "SignDayliLimitCommon = 1",
                                                 "SignDayliLimitIndivid = 2",
                                                 "SignMonthlyLimitCommon = 3",
                                                 "SignMonthlyLimitIndivid = 4",
                                                 "TrnCount = 5"};
  ASSERT_GE(all.size(), 2 + expectedDump.size());
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.begin() + 2 + expectedDump.size()),
            expectedDump);
  // The item dumps are all extended lines; only these three are logged always.
  EXPECT_EQ(Texts(true), (std::vector<std::string>{"EmitentWebID = " + WebId(), "ClientList begin",
                                                   "ClientList end"}));
}

// Each case fails on a later item after an earlier valid one, and the whole list is undone; the
// error line sits between begin and end.
TEST_F(ClientLists, AFailingClientRollsBackTheWholeList) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"second lacks InBL", ListClient(1, 2) + ListClient(2, 2, "") + ListClient(3, 2),
       "Value \"InBL\" not found in element \"Client\""},
      {"type 3 without a phone",
       ListClient(1, 2) +
           "<Client ID=\"2\" Type=\"3\" Name=\"n\" RptName=\"r\" EMail=\"e\" InBL=\"0\" "
           "MaxCrdNum=\"1\" SLALFlag=\"0\" SLINFlag=\"0\" MLALFlag=\"0\" MLINFlag=\"0\" "
           "TrnCount=\"0\"/>",
       "Value \"Phone\" not found in element \"Client\""},
      {"12a for an integer", ListClient(1, 2) + ListClient(2, 2, "InBL=\"12a\""),
       "'12a' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    EXPECT_EQ(Run<TClientListFactory>(Doc(kRoot, c.body)), "");
    EXPECT_EQ(ClientRows(), "0");
    EXPECT_EQ(Texts(true),
              (std::vector<std::string>{"EmitentWebID = " + WebId(), "ClientList begin",
                                        std::string("Error: ") + c.error, "ClientList end"}));
  }
  // A result code of the procedure, with its error text.
  Fault("clientlist_update", 1, "refused by the web");
  lines.clear();
  EXPECT_EQ(Run<TClientListFactory>(Doc(kRoot, ListClient(1, 2))), "");
  EXPECT_TRUE(Logged("Error: refused by the web"));
  EXPECT_TRUE(Logged("ClientList end"));
}

// The session is killed while the first client is dumped; the file then fails, logs no end line,
// writes nothing and is still deleted.
TEST_F(ClientLists, ALostSessionFailsTheFile) {
  onLine = [this](const std::string& line) {
    if (line == "ClientPetrolID = 1") KillSession();
  };
  EXPECT_NE(Run<TClientListFactory>(Doc(kRoot, ListClient(1, 2) + ListClient(2, 2))), "");
  EXPECT_FALSE(Logged("ClientList end"));
  EXPECT_EQ(ClientRows(), "0");
  EXPECT_FALSE(FileExists("list.xml"));
}

// Both processors refuse a document with only a declaration and comments, before any call or line.
TEST_F(ClientLists, DocumentWithoutRootIsRefusedAndWritesNothing) {
  EXPECT_NE(Run<TClientListFactory>("<?xml version=\"1.0\"?><!-- empty -->")
                .find("Document has no root element"),
            std::string::npos);
  EXPECT_NE(Run<TClientListConfirmFactory>("<?xml version=\"1.0\"?>")
                .find("Document has no root element"),
            std::string::npos);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(lines.empty());
}

// Types 2, 0 and -2 follow the person settings, types 1, -1 and 3 the firm settings; with
// CheckTrnExists a count of 0 gives 0, 0, 0 and a count above 0 gives login 1 only, and no firm
// row ends with the card-number password.
TEST(LoginPolicy, PrivateAndFirmClientsWithAndWithoutTransactions) {
  struct Case {
    const char* name;
    bool generate, generateFirm, cardToLogin, cardToLoginFirm, checkTrn;
    int passwordIsLogin;
    int type, trnCount;
    int login, cardOrEmail, password;
  };
  const Case cases[] = {
      {"person, no transactions, checked", true, false, false, false, true, 0, 2, 0, 0, 0, 0},
      {"person, transactions, checked", true, false, false, false, true, 0, 2, 5, 1, 0, 0},
      {"person, all on", true, false, true, false, false, 1, 2, 0, 1, 1, 1},
      {"person, password setting 2", true, false, true, false, false, 2, 2, 0, 1, 1, 0},
      {"person, no generation", false, true, true, true, false, 1, 2, 5, 0, 1, 0},
      {"type 0 is a person", true, false, true, false, false, 1, 0, 0, 1, 1, 1},
      {"type -2 is a person", true, false, true, false, false, 1, -2, 0, 1, 1, 1},
      {"firm", true, true, true, true, false, 1, 1, 0, 1, 1, 0},
      {"firm, own settings", true, false, true, false, false, 1, 1, 0, 0, 0, 0},
      {"type -1 is a firm", false, true, false, true, false, 1, -1, 0, 1, 1, 0},
      {"firm, no transactions, checked", false, true, false, false, true, 1, 3, 0, 0, 0, 0},
      {"firm, transactions, checked", false, true, false, false, true, 1, 3, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TParamsStorage settings;
    settings.GenerateLogin = c.generate;
    settings.GenerateLoginForFirm = c.generateFirm;
    settings.CardGrNumToLogin = c.cardToLogin;
    settings.CardGrNumToLoginFirm = c.cardToLoginFirm;
    settings.CheckTrnExists = c.checkTrn;
    settings.PasswordIsLogin = c.passwordIsLogin;
    // The type is set after construction and the policy is computed from the transaction count and
    // the same settings.
    TClient client(1, settings);
    client.Type = c.type;
    client.SetLoginPolicy(c.trnCount, settings);
    EXPECT_EQ(client.LoginGenerate, c.login);
    EXPECT_EQ(client.LoginOnCardOrEmail, c.cardOrEmail);
    EXPECT_EQ(client.PassOfCardNumber, c.password);
  }
}

}  // namespace
}  // namespace zelk::test
