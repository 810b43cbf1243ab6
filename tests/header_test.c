/* The public headers compile on their own as C. */
#include <runview.h>
#include <runview/platform.h>

int header_test_c_marker(void) { return (int)sizeof(cmd_paraminfo); }
