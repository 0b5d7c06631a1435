/*
 * Looks up the built texts of the resource table by index: OrvikResString checks the index against
 * the table size, then binary-searches the sorted entries, and ResText passes the found text
 * through TranslateText, which returns it unchanged.
 */
#include "common/uOrvikResConsts.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zelk {

namespace {

// Indexes 0 to 1807 lie inside the table; outside them the error says out of range rather than not
// built.
constexpr int kTableSize = 1808;

struct Entry {
  int index;
  std::string_view text;
};

// Sorted by index. Entry 916 is written with the Latin "c" (0x63) after "SMTP-", as in the table.
constexpr std::array<Entry, 21> kEntries{{
    {res::No, "Нет"},
    {res::NoDestination, "Не задан адрес назначения"},
    {res::AttachedFiles, "прикрепленные файлы"},
    {res::ErrConnectParams, "Ошибка <параметры соединения с SMTP-сервером>: %s"},
    {res::ErrSmtpServer, "Ошибка <SMTP-сервер>: %s"},
    {res::ErrMessageParams, "Ошибка <параметры эл.сообщения>: %s"},
    {res::ErrMessage, "Ошибка <эл.сообщение>: %s"},
    {res::SmtpConnected, "SMTP-cоединение установлено"},
    {res::Disconnected, "Отсоединение осуществлено"},
    {res::Processing, "Обработка данных..."},
    {res::SendingTo, "Отправка сообщения по адресам"},
    {res::ProcessingDone, "Обработка данных завершена"},
    {res::MustCallFunction, "необходимо выполнить функцию"},
    {res::WhileConnecting, "При попытке соединения"},
    {res::NoSmtpServer, "Не задан сервер SMTP"},
    {res::NoUser, "Не задан пользователь"},
    {res::NoPassword, "Не задан пароль"},
    {res::NoSender, "Адрес отправителя не задан"},
    {res::WrongDestinations, "Неверные адреса назначения"},
    {res::BadFile, "Ошибка: Неверный файл"},
    {res::WhileSending, "При передаче сообщения"},
}};

}  // namespace

std::string_view OrvikResString(int Index) {
  if (Index < 0 || Index >= kTableSize) {
    throw std::out_of_range("resource string index " + std::to_string(Index) + " out of range");
  }
  // The binary search needs kEntries sorted by index, or a present entry can be missed. For Index
  // 927, which lies between 926 and 928, it lands on 928 and the check below raises.
  auto it = std::lower_bound(kEntries.begin(), kEntries.end(), Index,
                             [](const Entry& e, int i) { return e.index < i; });
  if (it == kEntries.end() || it->index != Index) {
    throw std::out_of_range("resource string " + std::to_string(Index) + " is not built");
  }
  // The view points at a string literal held by the static array, so it stays valid for the
  // program's life.
  return it->text;
}

std::string TranslateText(std::string_view S) {
  return std::string(S);
}

std::string ResText(int Index) {
  return TranslateText(OrvikResString(Index));
}

}  // namespace zelk
