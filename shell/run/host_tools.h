// The host's tools as the library's commands call them. The internal CPU snapshot runs
// "top n 1 b", the old form of top's options, which the top of procps-ng 4 refuses; rvsh gives
// each command's process a folder of tools that take the old form (compat/top) first on its
// PATH, so that the library runs its command line as it is.
#pragma once

#include <string>

namespace rvsh {

// The folder of those tools: where the install puts it relative to rvsh (the build tree keeps
// the same layout, and a copied tree too), else where it was installed; "" when neither has it.
std::string compat_tools_dir();

// Puts that folder first on PATH; false (PATH unchanged) when there is none.
bool use_compat_tools();

} // namespace rvsh
