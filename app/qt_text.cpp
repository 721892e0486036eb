/*
 * Turns UTF-8 bytes into QStrings by pointer and explicit length, so a view from the string table
 * needs no terminating zero.
 */
#include "app/qt_text.h"

#include <string_view>

#include "res/string_table.h"

namespace qv {

QString Str(int id) {
  const std::string_view s = LoadString(id);
  return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
QString BoxText(LPARAM id) {
  const QString text = Str(static_cast<int>(id));
  return text.isEmpty() ? Str(168) : text;
}
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace qv
