// Queries and stored-procedure calls on a TOraSession, in the shape of the Oracle data-access
// components: parameters set and read by name (without regard to letter case), result rows read
// field by field.
//
//   TOraStoredProc sp(&session);
//   sp.SetStoredProcName("ZELK_EXP_UTILS.INS_EMITENT_OWNER_DATA");
//   sp.ParamByName("PEMITENT").SetAsInteger(12);
//   sp.ExecProc();
//   int id = sp.ParamByName("P_ZELK_EMITENT_ID").AsInteger();
//
//   TOraQuery q(&session);
//   q.SetSQL("begin zelk_utils.get_trn_list(:p_zelk_emitent_id, :p_dataset); end;");
//   q.ParamByName("p_zelk_emitent_id").SetAsInteger(7);
//   for (q.Open(); !q.Eof(); q.Next()) use(q.FieldByName("requestdata2").AsString());
//
// A call's output cursor (by convention the parameter p_dataset, or any parameter given the type
// ftCursor) is not sent: the routine's result rows are the data set. A function's value goes to
// the result parameter (":RESULT := PKG.FUNC(...)" in a block; "RESULT" for a stored procedure).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/session.h"
#include "db/sqltext.h"
#include "db/value.h"

namespace zelk::db {

class TOraParams;

// The check of a call's OUT values (a result code, an error text): raises to fail the call.
using TCallCheck = std::function<void(TOraParams& Outs)>;

enum class TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TOraParam {
 public:
  explicit TOraParam(std::string name, TParamType type = TParamType::ptUnknown)
      : name_(std::move(name)), paramType_(type) {}

  const std::string& Name() const { return name_; }
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType t) { paramType_ = t; }
  // The declared type (from the routine's signature), ftCursor for an output cursor, otherwise the
  // type of the value last set.
  TFieldType DataType() const;
  void SetDataType(TFieldType t) { dataType_ = t; }

  bool IsNull() const { return value_.IsNull(); }
  void Clear() { value_ = Value(); }
  void SetAsInteger(std::int64_t v) { value_ = Value(v); }
  void SetAsFloat(double v) { value_ = Value(v); }
  void SetAsString(std::string v) { value_ = Value(std::move(v)); }
  void SetAsDateTime(DateTime v) { value_ = Value(v); }
  void SetValue(Value v) { value_ = std::move(v); }

  int AsInteger() const { return value_.AsInteger(); }
  std::int64_t AsLargeInt() const { return value_.AsLargeInt(); }
  double AsFloat() const { return value_.AsFloat(); }
  std::string AsString() const { return value_.AsString(); }
  DateTime AsDateTime() const { return value_.AsDateTime(); }
  const Value& GetValue() const { return value_; }

 private:
  std::string name_;
  TParamType paramType_;
  TFieldType dataType_ = TFieldType::ftUnknown;
  Value value_;
};

class TOraParams {
 public:
  TOraParams() = default;
  TOraParams(TOraParams&& other) noexcept
      : items_(std::move(other.items_)), changes_(other.changes_ + 1) {}
  TOraParams& operator=(TOraParams&& other) noexcept {
    items_ = std::move(other.items_);
    changes_ = std::max(changes_, other.changes_) + 1;
    hint_ = 0;
    return *this;
  }

  int Count() const { return static_cast<int>(items_.size()); }
  TOraParam& operator[](int i) { return *items_.at(i); }
  const TOraParam& operator[](int i) const { return *items_.at(i); }
  TOraParam* FindParam(std::string_view name) const;
  TOraParam& ParamByName(std::string_view name) const;  // raises EDatabaseError when missing
  TOraParam& Add(std::string name, TParamType type = TParamType::ptUnknown);  // or the existing one
  void ClearValues();  // every parameter NULL
  void Clear() {
    items_.clear();
    hint_ = 0;
    ++changes_;
  }
  // Counts the changes of the set of parameters (not of their values): a map of a call to the
  // parameters holds while it stays the same.
  std::uint64_t Changes() const { return changes_; }

 private:
  friend class TOraStoredProc;
  std::vector<std::unique_ptr<TOraParam>> items_;
  std::uint64_t changes_ = 0;
  // Callers set a call's parameters in the same order call after call: the search for a name
  // starts after the parameter found last, which makes that order cost one comparison a name.
  mutable size_t hint_ = 0;
};

// One field of the current row (of no row when the data set is at its end: the value is NULL).
class TOraField {
 public:
  TOraField(detail::PgResult rows, int row, int col)
      : rows_(std::move(rows)), row_(row), col_(col) {}
  std::string FieldName() const;
  TFieldType DataType() const;
  bool IsNull() const;
  Value GetValue() const;
  int AsInteger() const { return GetValue().AsInteger(); }
  std::int64_t AsLargeInt() const { return GetValue().AsLargeInt(); }
  double AsFloat() const { return GetValue().AsFloat(); }
  std::string AsString() const { return GetValue().AsString(); }
  DateTime AsDateTime() const { return GetValue().AsDateTime(); }

 private:
  detail::PgResult rows_;
  int row_, col_;
};

class TOraDataSet {
 public:
  explicit TOraDataSet(TOraSession* session = nullptr) : session_(session) {}
  virtual ~TOraDataSet() = default;
  TOraDataSet(const TOraDataSet&) = delete;
  TOraDataSet& operator=(const TOraDataSet&) = delete;

  TOraSession* Session() const { return session_; }
  void SetSession(TOraSession* session);

  TOraParams& Params() { return params_; }
  const TOraParams& Params() const { return params_; }
  virtual TOraParam& ParamByName(std::string_view name) { return params_.ParamByName(name); }
  // Reading after a call: raises EDatabaseError when the parameter is missing.
  const TOraParam& ParamByName(std::string_view name) const { return params_.ParamByName(name); }
  // The parameters named by Names, in that order, for a call made over and over: found by name
  // (as ParamByName finds them) the first time, then kept while the set of parameters stays the
  // same, so that each call sets its values by position. Names is a constant table that outlives
  // the data set: it is known by its address.
  TOraParam* const* ParamsAt(std::span<const std::string_view> Names);

  // The rows of the last execution that returned rows; fully fetched.
  bool Active() const { return rows_ != nullptr; }
  void Close();
  bool Eof() const;
  bool Bof() const { return row_ == 0; }
  void First() { row_ = 0; }
  void Next();
  int RecordCount() const;
  int RecNo() const { return row_ + 1; }
  int FieldCount() const;
  TOraField Fields(int i) const;
  TOraField FieldByName(std::string_view name) const;  // raises EDatabaseError when missing
  std::optional<TOraField> FindField(std::string_view name) const;
  // Rows written by the last statement (INSERT, UPDATE, DELETE).
  int RowsAffected() const { return rowsAffected_; }

 protected:
  TOraSession& RequireSession() const;
  // Calls the routine with the parameters whose names match its arguments. onlyBound: when not
  // null, the parameters that take part (the bind variables of a block); otherwise all. later:
  // when not null, the call may be queued on a pipelined session (see ExecLater).
  void RunCall(const sql::RoutineName& name, const std::vector<std::string>* onlyBound,
               const std::string& resultName, const TCallCheck* later = nullptr);
  void RunStatement(const std::string& text, const std::vector<std::string>& names);
  void TakeResult(const detail::PgResult& res, bool rows);
  // Forgets which parameter takes which argument of a routine (the parameters were replaced).
  void ForgetCallMap() { callMap_.reset(); }

  TOraParams params_;

 private:
  // Which parameter takes each argument of the routine: built on the first call and kept while
  // the routine and the parameters stay the same, so that repeated calls match no names.
  struct CallMap;
  CallMap& MapCall(const std::shared_ptr<const detail::Routine>& routine,
                   const std::vector<std::string>* onlyBound, const std::string& resultName);

  std::shared_ptr<CallMap> callMap_;
  struct Positions {
    const std::string_view* names;
    std::size_t count;
    std::uint64_t changes;  // of params_ when found
    std::vector<TOraParam*> params;
  };
  std::vector<Positions> positions_;  // one for each table of names used
  TOraSession* session_;
  detail::PgResult rows_;
  int row_ = 0;
  int rowsAffected_ = 0;
};

class TOraQuery : public TOraDataSet {
 public:
  using TOraDataSet::TOraDataSet;

  const std::string& SQL() const { return sql_; }
  // Sets the statement and makes its parameters from its bind variables (values of parameters of
  // the same name are kept). Raises EDatabaseError for a block that is not a single call.
  void SetSQL(std::string text);

  // Runs the statement; when it returns rows they become the data set.
  void Open() { Execute(); }
  void ExecSQL() { Execute(); }
  void Execute();
  // ExecSQL followed by Check(Params()), unless the session is pipelined and inside a transaction
  // and the call's statement is already prepared: then the call is sent without waiting, and
  // Check runs with the call's OUT and IN OUT values (Params() does not get them) when its answer
  // is read, in the order of the calls (see TOraSession). For calls whose values nothing else
  // reads. A block whose routine returns rows or a function value is always run at once.
  void ExecLater(const TCallCheck& Check = {});

 private:
  std::string sql_;
  std::optional<sql::CallBlock> call_;
  sql::BoundSql bound_;
};

class TOraStoredProc : public TOraDataSet {
 public:
  using TOraDataSet::TOraDataSet;

  const std::string& StoredProcName() const { return name_; }
  // "PACKAGE.PROCEDURE"; clears the parameters.
  void SetStoredProcName(std::string name);

  // Reads the routine's signature: the parameters are then those of the routine, in its order,
  // with their directions and types ("RESULT" first for a function), values already set kept.
  void Prepare();
  bool Prepared() const { return prepared_; }
  // Any name is accepted until the call; a name the routine does not have fails the call.
  TOraParam& ParamByName(std::string_view name) override;
  using TOraDataSet::ParamByName;

  // Runs the routine; OUT and IN OUT parameters and the result take the returned values, and a
  // cursor's rows become the data set.
  void ExecProc();
  void Open() { ExecProc(); }
  void Execute() { ExecProc(); }
  // ExecProc that may be queued on a pipelined session: as TOraQuery::ExecLater.
  void ExecLater(const TCallCheck& Check = {});

 private:
  std::string name_;
  sql::RoutineName routine_;
  bool prepared_ = false;
};

}  // namespace zelk::db
