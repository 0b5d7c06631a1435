/*
 * Holds the built-in texts in two fixed tables, one for the WORDS section and one for SCHEDULE.
 * Each row pairs a key with its default text, and these texts are what a form shows without a
 * language file, or when the file lacks a key. WordsTexts and ScheduleTexts give the whole tables.
 * WordsDefault and ScheduleDefault look up one key by a linear scan and raise std::logic_error for
 * a key with no row. A new text thus needs its row here before any code asks for it by key. The
 * %1, %2 markers in some texts are left for the code that shows them.
 */
#include "langtexts.h"

#include <array>
#include <stdexcept>

namespace zelk {

namespace {

// clang-format off
constexpr std::array kWords = {
    LangText{"rstrExportSchedule", " Расписание экспорта ", true},
    LangText{"rstrselfcaption", "Настройка Zelk Web Utils", true},
    LangText{"rstrbtnok", "Сохранить", true},
    LangText{"rstrbtncancel", "Отменить", true},
    LangText{"rstrsbtabs0", "БД", true},
    LangText{"rstrsbtabs1", "Импорт", true},
    LangText{"rstrsbtabs2", "Экспорт", true},
    LangText{"rstrsbtabs3", "Расписание", true},
    LangText{"rstrsbtabs4", "Журналы", true},
    LangText{"rstrsbtabs5", "Эл. почта", true},
    LangText{"rstrsbtabs6", "Службы", true},
    LangText{"rstrsbtabs7", "Язык", true},
    LangText{"rstrstattext3", "Для того, чтобы изменения вступили в силу, требуется перезапуск служб.", true},
    LangText{"rstrpgboxconf", "  Параметры соединения с БД  ", true},
    LangText{"rstrservername", "Сервер БД", true},
    LangText{"rstrlashema", "Схема соединения с БД", true},
    LangText{"rstrbtconnect", "Проверить соединение", true},
    LangText{"rstrplusgrbox1", "  Импорт  ", true},
    LangText{"rstrlabel1", "Интервал между проверками почты:", true},
    LangText{"rstrlabel3", "секунд", true},
    LangText{"rstrlabel2", "Рабочий каталог", true},
    LangText{"rstrrgparofgen", "Генерировать логин для ЧЛ на основе  ", true},
    LangText{"rstrrgparofgen0", "E-MAIL - адреса клиента", true},
    LangText{"rstrrgparofgen1", "Графическго номера карты", true},
    LangText{"rstrrgparofgenfirm", "Генерировать логин для фирм на основе", false},
    LangText{"rstrPop3Enable", "Получать пакеты из ОЦ по почте", true},
    LangText{"rstrSharedFolder", "Каталог обмена", true},
    LangText{"rstrVersion", "Версия БД Zelk", true},
    LangText{"rstrchkchecktrnexists", "Не генерировать логин при отсутствии обслуживаний у клиента", true},
    LangText{"rstrbbtnfoldimp", "Выбор каталога", true},
    LangText{"rstrbbtnfoldimpclear", "Установить каталог по умолчанию", true},
    LangText{"rstrpgbexport", "  Экспорт (OUT)  ", true},
    LangText{"rstrlabel5", "Каталог экспорта в файл", true},
    LangText{"rstrbbtnfoldexp", "Выбор каталога", true},
    LangText{"rstrbbtnexpclear", "Установить каталог по умолчанию", true},
    LangText{"rstrpgboxfolder", "  Каталоги журналов:  ", true},
    LangText{"rstrlafoldin", "запись данных в Zelk", true},
    LangText{"rstrlabel4", "прием данных по эл. почте", true},
    LangText{"rstrlafoldout", "передача данных в ОЦ", true},
    LangText{"rstrchbextendlogs", "Расширенные журналы", true},
    LangText{"rstrbbtnfoldin", "Выбор каталога", true},
    LangText{"rstrbbtnfoldinclear", "Установить каталог по умолчанию", true},
    LangText{"rstrbbtnfoldimplog", "Выбор каталога", true},
    LangText{"rstrbbtnfoldimplogclear", "Установить каталог по умолчанию", true},
    LangText{"rstrbbtnfoldout", "Выбор каталога", true},
    LangText{"rstrbbtnfoldoutclear", "Установить каталог по умолчанию", true},
    LangText{"rstrlabel6", "Сервер исходящей почты", true},
    LangText{"rstrlabel7", "Порт", true},
    LangText{"rstrchbauthent", "Использовать аутентфикацию", true},
    LangText{"rstrlabel8", "Пользователь", true},
    LangText{"rstrlabel9", "Пароль", true},
    LangText{"rstrlabel10", "Адрес отправителя", true},
    LangText{"rstrlabel13", "Сервер входящей почты", true},
    LangText{"rstrlabel14", "Порт", true},
    LangText{"rstrlabel15", "Пользователь", true},
    LangText{"rstrlabel16", "Пароль", true},
    LangText{"rstrlabel11", "Адрес получателя", true},
    LangText{"rstrpgbtimeout", " В случае ошибки ", true},
    LangText{"rstrlabel18", "повторять через", true},
    LangText{"rstrlabel19", "сек. не более", true},
    LangText{"rstrlabel20", "раз", true},
    LangText{"rstrplusgroupbox2", "  Службы  ", true},
    LangText{"rstrlabel12", "Передача данных в ОЦ DravexService:", true},
    LangText{"rstrbtnoutstart", "Запуск", true},
    LangText{"rstrbtnoutstop", "Стоп", true},
    LangText{"rstrlabel17", "Прием данных по эл. почте srvIntavo:", true},
    LangText{"rstrbtninsrvcstart", "Запуск", true},
    LangText{"rstrbtninsrvcstop", "Стоп", true},
    LangText{"rstroutstart", "Запуск службы", true},
    LangText{"rstroutstop", "Остановка службы", true},
    LangText{"rstrinsrvcstart", "Запуск службы", true},
    LangText{"rstrinsrvcstop", "Остановка службы", true},
    LangText{"rstrplusgroupbox3", "Язык", true},
    LangText{"rstrlabel21", "Выбор языка", true},
    LangText{"rstrmsgcat", "Выбор каталога", true},
    LangText{"rstrmsgcatdenied", "Выбранный каталог не доступен для записи!", true},
    LangText{"rstrmsgoraerr1017", "Неправильные параметры пользователя VANTRIMQUOSHEL", true},
    LangText{"rstrmsgoraerr6550", "Ошибка соединения: проверьте правильность схемы соединения!", true},
    LangText{"rstrmsgoraerrother", "Ошибка соединения: ", true},
    LangText{"rstrmsgoraconn", "Соединение успешно!", true},
    LangText{"rstrmsgoraconnhost", "Ответил сервер %1.", true},
    LangText{"rstrmsgyes", "Да", true},
    LangText{"rstrmsgno", "Нет", true},
    LangText{"rstrmsgall", "Все", true},
    LangText{"rstrmsgnotall", "Все нет", true},
    LangText{"rstrmsgyesall", "Все да", true},
    LangText{"rstrmsgignore", "Игнорировать", true},
    LangText{"rstrmsgretry", "Повторить", true},
    LangText{"rstrmsgabort", "Прервать", true},
    LangText{"rstrmsgcancel", "Отмена", true},
    LangText{"rstrmsgok", "OK", true},
    LangText{"rstrmsgwarning", "Предупреждение", true},
    LangText{"rstrmsgerror", "Ошибка", true},
    LangText{"rstrmsginform", "Сообщение", true},
    LangText{"rstrmsgconfirm", "Подтверждение", true},
    LangText{"rstrScheduleCannotBeEmpty", "Расписание не может быть пустым!", true},
    LangText{"rstrFormHelp", "Утилита конфигурирования Zelk Web Utils", true},
    LangText{"rstrPasswordIsLogin", "Пароль равен логину", true},
    LangText{"rstrUrgentSending", "Расписание экспорта срочных данных", true},
    LangText{"rstrRepeatPeriod", "Период повтора", true},
    LangText{"rstrWebDBLogin", "Пользователь БД", true},
    LangText{"rstrWebDBPass", "Пароль пользователя БД", true},
    LangText{"rstrHttpSecureKey", "Ключ подписи срочных запросов", true},
    LangText{"rstrOutMailSubject", "Тема писем с пакетами", true},
    LangText{"rstrInMailSubject", "Тема писем с пакетами", true},
    LangText{"rstrmsgsubjectempty", "Тема писем с пакетами не может быть пустой!", true},
    LangText{"rstrmsgsubjectcp1251", "Тема писем с пакетами может содержать только символы кодировки Windows-1251!", true},
    LangText{"rstrmsgnotinteger", "%1: «%2» не является целым числом от -2147483648 до 2147483647!", true},
    LangText{"rstrmsgsecretlong", "%1: не более 250 символов!", true},
    LangText{"rstrmsgnotport", "%1: «%2» не является номером порта от 1 до 65535!", true},
    LangText{"rstrmsgoutofrange", "%1: «%2» вне допустимых значений от %3 до %4!", true},
    LangText{"rstrmsgnoregaccess", "Нет прав записи в системный реестр!", true},
    LangText{"rstrmsgsettingsbusy", "Настройки сейчас изменяет другая программа. Настройки не сохранены, попробуйте ещё раз.", true},
    LangText{"rstrmsgdiskfull", "Настройки не сохранены: на диске нет места.", true},
    LangText{"rstrmsgfilelimit", "Настройки не сохранены: превышен допустимый размер файла.", true},
    LangText{"rstrmsgsavefailed", "Настройки не сохранены: %1", true},
    LangText{"rstrmsghivenotfile", "Настройки недоступны: на месте файла реестра не обычный файл (каталог, канал или устройство).", true},
    LangText{"rstrmsglocknotfile", "Настройки недоступны: на месте файла блокировки реестра не обычный файл (каталог, канал или устройство).", true},
    LangText{"rstrmsgwritefailed", "Настройки не сохранены: файл реестра не записан (код ошибки системы %1).", true},
    LangText{"rstrsrvcnotanswering", "не отвечает", true},
    LangText{"rstrsrvcstate1", "остановлена", true},
    LangText{"rstrsrvcstate2", "запускается", true},
    LangText{"rstrsrvcstate3", "останавливается", true},
    LangText{"rstrsrvcstate4", "работает", true},
    LangText{"rstrsrvcstate5", "возобновляется", true},
    LangText{"rstrsrvcstate6", "приостанавливается", true},
    LangText{"rstrsrvcstate7", "приостановлена", true},
    LangText{"rstrsrvcnotdelivered", "не отвечает: команда не доставлена", true},
    LangText{"rstrmsgsecretcp1251", "%1: допустимы только символы кодировки Windows-1251!", true},
    LangText{"rstrmsgsubjectzero", "Из этой темы писем нельзя получить пароль архивов: один из её символов совпадает с символом ключа на том же месте. Измените тему!", true},
    LangText{"rstrOraHomeHint", "Домашний каталог клиента Oracle: хранится в настройках, но не действует — база данных подключается через PostgreSQL (libpq).", true},
    LangText{"rstrServerNameHint", "Строка соединения libpq (host=... port=... dbname=...) или имя службы из pg_service.conf", true},
    LangText{"rstrsbtabs6hint", "Управление службами Web", true},
    LangText{"rstrsbtabs7hint", "Настройки языка", true},
    LangText{"rstrbtnopensharing", "Выбор каталога", true},
    LangText{"rstrbtnclearsharing", "Установить каталог по умолчанию", true},
};

// The unit keys vrstrSecond, vrstrMinute and vrstrHour give the items of the window's urgent
// repeat unit list. std::array deduces its size from the rows, so adding or removing one needs no
// count change.
constexpr std::array kSchedule = {
    LangText{"vrstrHour", "ч.", true},
    LangText{"vrstrMinute", "мин.", true},
    LangText{"vrstrSecond", "сек.", true},
    LangText{"vrstrNumber", "№", true},
    LangText{"vrstrCaption", "Расписание", true},
    LangText{"vrstrAddTime", "Добавление времени выполнения", true},
    LangText{"vrstrdelTime", "Удаление времени выполнения", true},
    LangText{"vrstrPattern", "  Тип повторений  ", true},
    LangText{"vrstrPlanned", "По расписанию", true},
    LangText{"vrstrRepeat", "Периодично", true},
    LangText{"vrstrEvery", "Повторять каждую (-ый)", true},
    LangText{"vrstrAdd", "Добавить", true},
    LangText{"vrstrDel", "Удалить", true},
    LangText{"vrstrApply", "Принять", true},
    LangText{"vrstrCancel", "Отмена", true},
    LangText{"vrstrTime", "Время", true},
    LangText{"vrstrNoAccess", "Нет прав записи в системный реестр!", true},
    LangText{"vrstrError", "Ошибка", true},
    LangText{"vrstrMSGDelete", "Удалить?", true},
    LangText{"vrstrOk", "OK", true},
    LangText{"vrstrAutoStart", "Выполнить при старте службы, несмотря на расписание", true},
};
// clang-format on

std::string Find(std::span<const LangText> table, std::string_view key, const char* section) {
  // A linear scan that returns the first row with the key, so any later row with the same key
  // would never be found. Each key should appear once per table.
  for (const LangText& t : table) {
    // An exact, case-sensitive match, unlike the case-insensitive names of the INI file.
    if (t.key == key) return std::string(t.text);
  }
  // An unknown key is a program error, not a missing translation: a missing file entry falls back
  // to this table, but a key absent here has no text at all. The message names the section and
  // key, as in "No WORDS text 'rstrfoo'".
  throw std::logic_error("No " + std::string(section) + " text '" + std::string(key) + "'");
}

}  // namespace

// The span views a static constexpr table that lives for the whole program, so callers may keep
// it.
std::span<const LangText> WordsTexts() {
  return kWords;
}

// The same for the SCHEDULE table.
std::span<const LangText> ScheduleTexts() {
  return kSchedule;
}

// The default for a key that a WORDS read falls back to. TFormTexts::Apply calls it for each key
// it reads, so a key used there but missing here raises at once.
std::string WordsDefault(std::string_view key) {
  return Find(kWords, key, "WORDS");
}

// The default for a SCHEDULE key, such as the urgent repeat unit names; it raises like
// WordsDefault for an unknown key.
std::string ScheduleDefault(std::string_view key) {
  return Find(kSchedule, key, "SCHEDULE");
}

}  // namespace zelk
