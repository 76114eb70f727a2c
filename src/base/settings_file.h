// Whether the settings file can be used, before anything binds or writes.
#pragma once

#include <string>

namespace zovezeri {

// Empty when the file at `path` can be read, or when it is missing and was
// not named on the command line (`named` false: the default path, whose
// absence keeps the defaults); otherwise why it cannot be used ("the
// settings file x cannot be read: No such file or directory", "... is a
// folder, not a file").
std::string settings_file_problem(const std::string& path, bool named);

}  // namespace zovezeri
