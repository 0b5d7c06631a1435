// The maker's table of Russian user-interface texts. Of its 1808 entries only those the mail sender
// shows are built; the indexes stay those of the table so that texts can be traced back to it.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

namespace res {
inline constexpr int No = 24;              // "Нет"
inline constexpr int NoDestination = 883;  // "Не задан адрес назначения"
inline constexpr int AttachedFiles = 896;  // "прикрепленные файлы"
inline constexpr int ErrConnectParams = 912;  // "Ошибка <параметры соединения с SMTP-сервером>: %s"
inline constexpr int ErrSmtpServer = 913;  // "Ошибка <SMTP-сервер>: %s"
inline constexpr int ErrMessageParams = 914;  // "Ошибка <параметры эл.сообщения>: %s"
inline constexpr int ErrMessage = 915;     // "Ошибка <эл.сообщение>: %s"
inline constexpr int SmtpConnected = 916;  // "SMTP-cоединение установлено"
inline constexpr int Disconnected = 917;   // "Отсоединение осуществлено"
inline constexpr int Processing = 918;     // "Обработка данных..."
inline constexpr int SendingTo = 919;  // "Отправка сообщения по адресам"
inline constexpr int ProcessingDone = 920;  // "Обработка данных завершена"
inline constexpr int MustCallFunction = 921;  // "необходимо выполнить функцию"
inline constexpr int WhileConnecting = 922;  // "При попытке соединения"
inline constexpr int NoSmtpServer = 923;     // "Не задан сервер SMTP"
inline constexpr int NoUser = 924;           // "Не задан пользователь"
inline constexpr int NoPassword = 925;       // "Не задан пароль"
inline constexpr int NoSender = 926;         // "Адрес отправителя не задан"
inline constexpr int WrongDestinations = 928;  // "Неверные адреса назначения"
inline constexpr int BadFile = 929;            // "Ошибка: Неверный файл"
inline constexpr int WhileSending = 930;       // "При передаче сообщения"
}  // namespace res

// The table entry as stored (UTF-8). Raises std::out_of_range for an index outside the table or
// for an entry that this system does not build.
std::string_view OrvikResString(int Index);

// The translation hook every text passes through before use. No program installs a translator,
// so the text comes back unchanged.
std::string TranslateText(std::string_view S);

// TranslateText(OrvikResString(Index)): the text as shown.
std::string ResText(int Index);

}  // namespace zelk
