// Force-included into the library's sources when they are built for the unit tests (never into
// librunview.so): every cmd_prt call of a handler goes through a template that knows how many
// arguments the call gave, so that the double holds each call to the output channel's rules
// (only %s, with a '-' and a width, and %%; one argument for each %s). A C variadic call cannot
// tell its callee how many arguments it got.
#pragma once

#include <runview/platform.h>

#include <type_traits>

namespace dbl {

// Checks the call against the rules (a broken rule fails the running test), then renders it as
// the double's cmd_prt does. args holds nargs addresses.
int checked_prt(rxhandle rx, const char *format, int nargs, const cmd_prt_arg *const *args);

template <typename... A> int prt_counted(rxhandle rx, const char *format, A... args) {
    static_assert((std::is_convertible_v<A, const cmd_prt_arg *> && ...),
                  "every argument of cmd_prt is the address of a cmd_prt_arg");
    const cmd_prt_arg *const list[sizeof...(A) + 1] = {args..., nullptr};
    return checked_prt(rx, format, static_cast<int>(sizeof...(A)), list);
}

} // namespace dbl

#define cmd_prt(rx, ...) ::dbl::prt_counted(rx, __VA_ARGS__)
