#include "common/uScheduleConst.h"

namespace zelk {

// The Russian texts are shown and journaled as they stand, spelling included.
const char* const kScheduleNotLoaded = "Not loaded.";
const char* const kScheduleLoaded = "Loaded.";
const char* const kScheduleKeyMissing = "Ошибка: Отсуствует ключ '%s' в системном реестре!";
const char* const kScheduleNoAccess = "Нет достуспа к системному реестру, ключ '%s'";
const char* const kScheduleValueMissing = "Ошибка: Отсуствует параметр '%s' в системном реестре!";
const char* const kScheduleValueWrong = "Неправильное значение параметра '%s'";
const char* const kScheduleNotStarted = "Not started";

}  // namespace zelk
