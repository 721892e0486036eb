// The window's command line: qv-upgrader [--help] [--version] [IMAGE].
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

extern const char kUpgraderUsage[];

// --help and --version are answered before Qt starts, so they work without a display:
// the exit status when one of them was given (the text is printed), nothing otherwise.
std::optional<int> AnswerInfoOptions(int argc, char** argv);

// The image among what Qt left of the arguments (the program's name first), made
// absolute; an empty text when none was given. nullopt with `error` set on a usage error.
std::optional<QString> ImageArgument(const QStringList& arguments, QString& error);

}  // namespace qv
