#include "db/dataset.h"

#include <libpq-fe.h>

#include <cstdlib>

#include "base/number/integer.h"
#include "db/routine.h"

namespace zelk::db {

using detail::CallShape;
using detail::PgResult;

namespace {

TParamType DirectionOf(char mode) {
  switch (mode) {
    case 'o':
      return TParamType::ptOutput;
    case 'b':
      return TParamType::ptInputOutput;
    default:
      return TParamType::ptInput;
  }
}

// The output cursor of an Oracle call: no argument of the server's routine stands for it.
bool IsCursorParam(const TOraParam& p) {
  return p.DataType() == TFieldType::ftCursor || sql::SameName(p.Name(), "p_dataset");
}

Value CellValue(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  return ValueFromServer(PQftype(r, col),
                         std::string_view(PQgetvalue(r, row, col), PQgetlength(r, row, col)));
}

}  // namespace

// --- parameters ---

TFieldType TOraParam::DataType() const {
  return dataType_ != TFieldType::ftUnknown ? dataType_ : value_.Type();
}

TOraParam* TOraParams::FindParam(std::string_view name) const {
  const size_t n = items_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (hint_ + k) % n;
    if (sql::SameName(items_[i]->Name(), name)) {
      hint_ = i + 1;
      return items_[i].get();
    }
  }
  return nullptr;
}

TOraParam& TOraParams::ParamByName(std::string_view name) const {
  if (TOraParam* p = FindParam(name)) return *p;
  throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
}

TOraParam& TOraParams::Add(std::string name, TParamType type) {
  if (TOraParam* p = FindParam(name)) return *p;
  items_.push_back(std::make_unique<TOraParam>(std::move(name), type));
  ++changes_;
  return *items_.back();
}

void TOraParams::ClearValues() {
  for (auto& p : items_) p->Clear();
}

// --- fields ---

std::string TOraField::FieldName() const {
  return PQfname(rows_.get(), col_);
}

TFieldType TOraField::DataType() const {
  return FieldTypeOf(PQftype(rows_.get(), col_));
}

bool TOraField::IsNull() const {
  return PQgetisnull(rows_.get(), row_, col_) != 0;
}

Value TOraField::GetValue() const {
  return CellValue(rows_.get(), row_, col_);
}

// --- data set ---

void TOraDataSet::SetSession(TOraSession* session) {
  Close();
  session_ = session;
}

TOraSession& TOraDataSet::RequireSession() const {
  if (!session_) throw EDatabaseError("No session is assigned");
  return *session_;
}

void TOraDataSet::Close() {
  rows_.reset();
  row_ = 0;
}

bool TOraDataSet::Eof() const {
  return !rows_ || row_ >= PQntuples(rows_.get());
}

void TOraDataSet::Next() {
  if (!Eof()) ++row_;
}

int TOraDataSet::RecordCount() const {
  return rows_ ? PQntuples(rows_.get()) : 0;
}

int TOraDataSet::FieldCount() const {
  return rows_ ? PQnfields(rows_.get()) : 0;
}

TOraField TOraDataSet::Fields(int i) const {
  if (!rows_) throw EDatabaseError("Cannot perform this operation on a closed dataset");
  if (i < 0 || i >= FieldCount()) throw EDatabaseError("Field index out of range");
  // At the end of the rows a field still has its name and type, and its value reads as NULL.
  return TOraField(rows_, row_, i);
}

std::optional<TOraField> TOraDataSet::FindField(std::string_view name) const {
  for (int i = 0; i < FieldCount(); ++i)
    if (sql::SameName(PQfname(rows_.get(), i), name)) return Fields(i);
  return std::nullopt;
}

TOraField TOraDataSet::FieldByName(std::string_view name) const {
  if (auto f = FindField(name)) return *f;
  if (!rows_) throw EDatabaseError("Cannot perform this operation on a closed dataset");
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

TOraParam* const* TOraDataSet::ParamsAt(std::span<const std::string_view> Names) {
  auto at = std::find_if(positions_.begin(), positions_.end(), [&](const Positions& p) {
    return p.names == Names.data() && p.count == Names.size();
  });
  if (at == positions_.end()) at = positions_.insert(at, {Names.data(), Names.size(), 0, {}});
  if (at->params.size() == Names.size() && at->changes == params_.Changes())
    return at->params.data();
  // Finding a name may add a parameter (a stored procedure's), which changes the set but leaves
  // the parameters found before where they are.
  at->params.clear();
  for (std::string_view name : Names) at->params.push_back(&ParamByName(name));
  at->changes = params_.Changes();
  return at->params.data();
}

void TOraDataSet::TakeResult(const PgResult& res, bool rows) {
  Close();
  const char* affected = res ? PQcmdTuples(res.get()) : "";
  rowsAffected_ = TryParseInteger<int>(affected).value_or(0);
  if (rows && res && PQresultStatus(res.get()) == PGRES_TUPLES_OK) rows_ = res;
}

void TOraDataSet::RunStatement(const std::string& text, const std::vector<std::string>& names) {
  TOraSession& s = RequireSession();
  Close();
  std::vector<std::optional<std::string>> texts;
  texts.reserve(names.size());
  for (const auto& n : names) texts.push_back(params_.ParamByName(n).GetValue().ToServerText());
  std::vector<const char*> values;
  for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
  PgResult res = s.Execute(text, std::vector<unsigned>(names.size(), 0), values);
  TakeResult(res, true);
}

struct TOraDataSet::CallMap {
  std::shared_ptr<const detail::Routine> routine;
  // The session's CallEpoch when the routine was read, and the name its call is prepared under
  // (empty until known): both hold while the epoch stays the same.
  std::uint64_t epoch = 0;
  std::string statement;
  const std::vector<std::string>* onlyBound = nullptr;
  std::string resultName;
  std::uint64_t paramChanges = 0;
  // Per argument sent: the parameter whose value it takes (null: NULL), and whether an empty text
  // stays a value (string arguments) or becomes NULL.
  std::vector<TOraParam*> inputs;
  std::vector<bool> keepsEmpty;
  // Per column of the returned row: the parameter that takes it (null: none), with the name and
  // direction a queued call's check sees it under (empty name: the check does not see it).
  struct Out {
    int column;
    TOraParam* param;
    std::string checkName;
    TParamType type;
    bool addWhenMissing;  // a call made at once adds a parameter for it
  };
  std::vector<Out> outs;
  TOraParam* result = nullptr;  // the function result's parameter, if any
  // What a queued call's check is handed: the OUT values it may read, named as the caller's
  // parameters; set anew for each answer (the checks run one at a time, in call order).
  struct CheckOut {
    int column;  // in the returned row
    int param;   // in checkOuts
  };
  std::vector<CheckOut> checkColumns;
  TOraParams checkOuts;
  // The texts of the values sent, kept for the next call (libpq copies them when it sends).
  std::vector<std::string> texts;
  std::vector<const char*> values;
  sql::RoutineName name;  // as the caller named the routine
};

TOraDataSet::CallMap& TOraDataSet::MapCall(const std::shared_ptr<const detail::Routine>& routine,
                                           const std::vector<std::string>* onlyBound,
                                           const std::string& resultName) {
  if (callMap_ && callMap_->routine == routine && callMap_->onlyBound == onlyBound &&
      callMap_->resultName == resultName && callMap_->paramChanges == params_.Changes())
    return *callMap_;

  TOraSession& s = RequireSession();
  const auto& args = routine->args;
  auto takesPart = [&](const TOraParam& p) {
    if (!onlyBound) return true;
    for (const auto& b : *onlyBound)
      if (sql::SameName(b, p.Name())) return true;
    return false;
  };
  auto isResult = [&](const TOraParam& p) {
    return p.ParamType() == TParamType::ptResult ||
           (!resultName.empty() && sql::SameName(p.Name(), resultName));
  };

  // Every parameter the caller names must be an argument of the routine (or its cursor, or the
  // result): a misspelt name fails the call instead of passing NULL.
  for (int i = 0; i < params_.Count(); ++i) {
    TOraParam& p = params_[i];
    if (!takesPart(p) || isResult(p)) continue;
    const detail::RoutineArg* arg = nullptr;
    for (const auto& a : args)
      if (a.mode != 't' && sql::SameName(a.name, p.Name())) arg = &a;
    if (arg) {
      p.SetParamType(DirectionOf(arg->mode));
    } else if (!IsCursorParam(p)) {
      s.Fail(EDAError("42883", routine->display + " has no parameter named " + p.Name()));
    }
  }

  auto map = std::make_shared<CallMap>();
  map->routine = routine;
  map->onlyBound = onlyBound;
  map->resultName = resultName;
  for (size_t idx : routine->inputArgs) {
    TOraParam* p = args[idx].name.empty() ? nullptr : params_.FindParam(args[idx].name);
    map->inputs.push_back(p && takesPart(*p) ? p : nullptr);
    map->keepsEmpty.push_back(FieldTypeOf(args[idx].type) == TFieldType::ftString);
  }
  for (size_t j = 0; j < routine->outputArgs.size(); ++j) {
    const auto& arg = args[routine->outputArgs[j]];
    TOraParam* p = params_.FindParam(arg.name);
    CallMap::Out out{static_cast<int>(j), nullptr, std::string(), DirectionOf(arg.mode), false};
    if (p && takesPart(*p)) {
      out.param = p;
      out.checkName = p->Name();
    } else if (!p && !onlyBound) {
      out.checkName = arg.name;
      out.addWhenMissing = true;
    }
    map->outs.push_back(std::move(out));
  }
  for (int i = 0; i < params_.Count() && !map->result; ++i)
    if (isResult(params_[i])) map->result = &params_[i];
  for (const auto& out : map->outs) {
    if (out.checkName.empty()) continue;
    map->checkColumns.push_back({out.column, map->checkOuts.Count()});
    map->checkOuts.Add(out.checkName, out.type);
  }
  map->epoch = s.CallEpoch();
  map->paramChanges = params_.Changes();
  callMap_ = std::move(map);
  return *callMap_;
}

void TOraDataSet::RunCall(const sql::RoutineName& name, const std::vector<std::string>* onlyBound,
                          const std::string& resultName, const TCallCheck* later) {
  TOraSession& s = RequireSession();
  Close();
  // A call made again with the same parameters on the same connection reuses what the first one
  // found out: no lookup of the routine, its statement or the parameters' names.
  auto routine = callMap_ && callMap_->epoch == s.CallEpoch()
                     ? callMap_->routine
                     : s.DescribeRoutine(name.schema, name.name);
  CallMap& map = MapCall(routine, onlyBound, resultName);

  // The texts are written into the map's buffers, which keep their room from call to call.
  std::vector<std::string>& texts = map.texts;
  std::vector<const char*>& values = map.values;
  texts.resize(map.inputs.size());
  values.resize(map.inputs.size());
  for (size_t k = 0; k < map.inputs.size(); ++k) {
    const bool set = map.inputs[k] && map.inputs[k]->GetValue().ServerText(texts[k]);
    // Oracle takes an empty string for NULL; a number or date argument given one gets NULL here
    // too, where the server would refuse the empty text.
    values[k] = set && (!texts[k].empty() || map.keepsEmpty[k]) ? texts[k].c_str() : nullptr;
  }

  if (later && (routine->shape == CallShape::OutRow || routine->shape == CallShape::Nothing)) {
    if (map.statement.empty() || map.epoch != s.CallEpoch()) {
      const std::string* statement = s.PreparedStatement(routine->sql, routine->inputTypes);
      map.statement = statement ? *statement : std::string();
      map.epoch = s.CallEpoch();
    }
    if (!map.statement.empty()) {
      // The OUT values the check may read: those the caller's parameters take, named as theirs.
      // The map stays with the queued call: the data set may be given other work before the
      // answer is read.
      if (map.name.name.empty()) map.name = name;
      auto onResult = [kept = callMap_, check = *later](const PgResult& res) {
        const PGresult* r = res.get();
        for (const CallMap::CheckOut& out : kept->checkColumns)
          kept->checkOuts[out.param].SetValue(PQntuples(r) > 0 && out.column < PQnfields(r)
                                                  ? CellValue(r, 0, out.column)
                                                  : Value());
        if (check) check(kept->checkOuts);
      };
      auto onServerError = [&s, kept = callMap_] {
        s.ForgetRoutine(kept->name.schema, kept->name.name);
      };
      if (s.ExecutePreparedDeferred(map.statement, values, std::move(onResult),
                                    std::move(onServerError))) {
        TakeResult(nullptr, false);
        return;
      }
    }
  }

  PgResult res;
  try {
    res = s.Execute(routine->sql, routine->inputTypes, values);
  } catch (const EDAError&) {
    s.ForgetRoutine(name.schema, name.name);
    throw;
  }
  const PGresult* r = res.get();
  switch (routine->shape) {
    case CallShape::Rows:
      TakeResult(res, true);
      break;
    case CallShape::OutRow: {
      TakeResult(res, false);
      // Adding a parameter for a missing OUT value outdates the map for the next call only.
      for (const auto& out : map.outs) {
        TOraParam* p = out.param;
        if (!p && out.addWhenMissing) p = &params_.Add(out.checkName, out.type);
        if (!p) continue;
        p->SetValue(PQntuples(r) > 0 && out.column < PQnfields(r) ? CellValue(r, 0, out.column)
                                                                  : Value());
      }
      break;
    }
    case CallShape::Scalar: {
      TakeResult(res, false);
      TOraParam* p = map.result;
      if (!p && !onlyBound) p = &params_.Add("RESULT", TParamType::ptResult);
      if (p) {
        p->SetParamType(TParamType::ptResult);
        p->SetValue(PQntuples(r) > 0 ? CellValue(r, 0, 0) : Value());
      }
      break;
    }
    case CallShape::Nothing:
      TakeResult(res, false);
      break;
  }
  if (later && *later) (*later)(params_);
}

// --- query ---

void TOraQuery::SetSQL(std::string text) {
  Close();
  auto call = sql::ParseCallBlock(text);
  std::vector<std::string> names;
  if (call) {
    names = call->args;
    if (!call->result.empty()) names.insert(names.begin(), call->result);
    bound_ = {};
  } else {
    bound_ = sql::TranslateBinds(text);
    names = bound_.names;
  }
  TOraParams fresh;
  for (const auto& n : names) {
    TOraParam& p = fresh.Add(
        n, call && sql::SameName(n, call->result) ? TParamType::ptResult : TParamType::ptUnknown);
    if (TOraParam* old = params_.FindParam(n)) {
      p.SetValue(old->GetValue());
      if (old->DataType() == TFieldType::ftCursor) p.SetDataType(TFieldType::ftCursor);
    }
  }
  params_ = std::move(fresh);
  ForgetCallMap();
  call_ = std::move(call);
  sql_ = std::move(text);
}

void TOraQuery::Execute() {
  if (sql_.empty()) throw EDatabaseError("No SQL statement provided");
  if (call_) {
    RunCall(call_->routine, &call_->args, call_->result);
  } else {
    RunStatement(bound_.text, bound_.names);
  }
}

void TOraQuery::ExecLater(const TCallCheck& Check) {
  if (sql_.empty()) throw EDatabaseError("No SQL statement provided");
  if (call_) {
    RunCall(call_->routine, &call_->args, call_->result, &Check);
  } else {
    RunStatement(bound_.text, bound_.names);
    if (Check) Check(params_);
  }
}

// --- stored procedure ---

void TOraStoredProc::SetStoredProcName(std::string name) {
  Close();
  routine_ = sql::ParseRoutineName(name);
  name_ = std::move(name);
  params_.Clear();
  ForgetCallMap();
  prepared_ = false;
}

TOraParam& TOraStoredProc::ParamByName(std::string_view name) {
  if (TOraParam* p = params_.FindParam(name)) return *p;
  return params_.Add(std::string(name));
}

void TOraStoredProc::Prepare() {
  if (name_.empty()) throw EDatabaseError("No stored procedure name provided");
  auto routine = RequireSession().DescribeRoutine(routine_.schema, routine_.name);
  std::vector<std::unique_ptr<TOraParam>> ordered;
  auto take = [&](const std::string& n, TParamType type, TFieldType dataType) {
    std::unique_ptr<TOraParam> p;
    for (auto it = params_.items_.begin(); it != params_.items_.end(); ++it) {
      if (sql::SameName((*it)->Name(), n)) {
        p = std::move(*it);
        params_.items_.erase(it);
        break;
      }
    }
    if (!p) p = std::make_unique<TOraParam>(n);
    p->SetParamType(type);
    p->SetDataType(dataType);
    ordered.push_back(std::move(p));
  };
  if (routine->shape == CallShape::Scalar)
    take("RESULT", TParamType::ptResult, FieldTypeOf(routine->resultType));
  for (const auto& a : routine->args)
    if (a.mode != 't' && !a.name.empty()) take(a.name, DirectionOf(a.mode), FieldTypeOf(a.type));
  for (auto& rest : params_.items_) ordered.push_back(std::move(rest));
  params_.items_ = std::move(ordered);
  ++params_.changes_;
  prepared_ = true;
}

void TOraStoredProc::ExecProc() {
  if (name_.empty()) throw EDatabaseError("No stored procedure name provided");
  RunCall(routine_, nullptr, "RESULT");
}

void TOraStoredProc::ExecLater(const TCallCheck& Check) {
  if (name_.empty()) throw EDatabaseError("No stored procedure name provided");
  RunCall(routine_, nullptr, "RESULT", &Check);
}

}  // namespace zelk::db
