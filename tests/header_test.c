/* The public headers compile on their own as C. */
#include <runview.h>
#include <runview/platform.h>
#include <runview/host_output.h>
#include <runview/records.h>

int header_test_c_marker(void) {
    return (int)(sizeof(cmd_paraminfo) + sizeof(proc_info_rec) + sizeof(rv_output_field) + get_be32("abcd"));
}
