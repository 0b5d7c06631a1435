/*
 * Checks that the mail sender's resource texts are found by index through both OrvikResString and
 * ResText, and that indexes outside the built entries throw std::out_of_range. It also checks that
 * TOrvikResLib publishes a loaded library's handle in ResLibHandle for its lifetime and clears it
 * on destruction. A library that cannot be loaded shows only through Loaded returning false.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "common/uOrvikResConsts.h"
#include "common/uOrvikResLib.h"

using namespace zelk;

TEST(ResourceStrings, TheTextsOfTheMailSender) {
  const std::pair<int, const char*> table[] = {
      {24, "Нет"},
      {883, "Не задан адрес назначения"},
      {896, "прикрепленные файлы"},
      {912, "Ошибка <параметры соединения с SMTP-сервером>: %s"},
      {913, "Ошибка <SMTP-сервер>: %s"},
      {914, "Ошибка <параметры эл.сообщения>: %s"},
      {915, "Ошибка <эл.сообщение>: %s"},
      {916, "SMTP-\x63оединение установлено"},
      {917, "Отсоединение осуществлено"},
      {918, "Обработка данных..."},
      {919, "Отправка сообщения по адресам"},
      {920, "Обработка данных завершена"},
      {921, "необходимо выполнить функцию"},
      {922, "При попытке соединения"},
      {923, "Не задан сервер SMTP"},
      {924, "Не задан пользователь"},
      {925, "Не задан пароль"},
      {926, "Адрес отправителя не задан"},
      {928, "Неверные адреса назначения"},
      {929, "Ошибка: Неверный файл"},
      {930, "При передаче сообщения"},
  };
  // Each pair is checked through both lookup functions, with the index printed on any failure.
  for (const auto& [index, text] : table) {
    EXPECT_EQ(OrvikResString(index), text) << index;
    EXPECT_EQ(ResText(index), text) << index;
  }
  // The sixth byte of entry 916 is the Latin letter c; the next one starts a Cyrillic letter.
  const std::string_view connected = OrvikResString(res::SmtpConnected);
  ASSERT_GT(connected.size(), 6u);
  EXPECT_EQ(connected[5], '\x63');
  EXPECT_EQ(static_cast<unsigned char>(connected[6]), 0xD0);
}

TEST(ResourceStrings, EntriesNotBuiltOrOutsideTheTable) {
  // The indexes lie below, between and above the built entries, including 927, a gap inside the
  // table.
  for (int index : {-1, 0, 23, 927, 931, 1807, 1808}) {
    EXPECT_THROW(OrvikResString(index), std::out_of_range) << index;
  }
  EXPECT_EQ(TranslateText("любой текст"), "любой текст");
}

TEST(ResourceLibrary, AbsentLibraryIsNoError) {
  {
    TOrvikResLib library("libOrvikRes-not-installed.so");
    EXPECT_FALSE(library.Loaded());
    EXPECT_EQ(ResLibHandle, nullptr);
    // dlerror returning nullptr means the failed dlopen left no pending message for later dl
    // calls.
    EXPECT_EQ(dlerror(), nullptr);  // no failure left pending for others to trip over
  }
  EXPECT_EQ(ResLibHandle, nullptr);
}

TEST(ResourceLibrary, PresentLibraryIsHeldUntilTheOwnerEnds) {
  // Any library on the search path stands in for the maker's one.
  {
    // libz.so.1 is expected on the search path. The zlibVersion lookup proves that ResLibHandle
    // refers to the loaded library.
    TOrvikResLib library("libz.so.1");
    ASSERT_TRUE(library.Loaded());
    EXPECT_NE(ResLibHandle, nullptr);
    EXPECT_NE(dlsym(ResLibHandle, "zlibVersion"), nullptr);
  }
  EXPECT_EQ(ResLibHandle, nullptr);
}
