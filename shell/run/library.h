// The command library, loaded once and searched by handler name.
#pragma once

#include <runview/platform.h>

#include <string>

namespace rvsh {

using handler_fn = int (*)(cmd_paraminfo *ctx);

// $RVSH_LIBRARY when set, else librunview.so.1 in the library folder beside the executable as
// installed (../lib in the build tree), else the bare soname for the loader to find.
std::string default_library_path();

// Loads the library; false with the loader's message.
bool library_open(const std::string &path, std::string &err);

// The named handler of the loaded library, or null.
handler_fn library_handler(const char *name);

// The folder of the running executable ("." when it cannot be read).
std::string executable_dir();

} // namespace rvsh
