// The window's texts as Qt takes them: string-table entries and the core's UTF-8
// strings turned into QStrings.
#pragma once

#include <QString>
#include <string>

#include "platform/win_types.h"

namespace qv {

// The text of string `id`; empty when there is none.
QString Str(int id);
// A string for a box: string 168 when the number has no text.
QString BoxText(LPARAM id);
QString Q(const std::string& s);

}  // namespace qv
