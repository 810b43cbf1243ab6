// The module directory of the chassis: the slot count and the directory itself.
#include "service/service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rv {

// Reads the chassis's module directory in three steps: the slot count sizes the allocation, and
// the allocated entries are then filled. Each step prints its own failure under the caller's name
// and number. Here errno is saved before printf can change it.
uint32_t read_slot_count(const char *caller, int number) {
    uint32_t count = pdb_get_max_slot() & 0xFFu;
    int err = errno;
    if (count == 0) std::printf("%s(%d): pdb_get_max_slot() returned 0, errno %d\n", caller, number, err);
    return count;
}

module_entry *alloc_directory(uint32_t count, const char *caller, int number) {
    // The entries start zeroed and belong to the caller, who frees them.
    auto *dir = static_cast<module_entry *>(std::calloc(count, sizeof(module_entry)));
    if (dir == nullptr) std::printf("%s(%d):  malloc failed\n", caller, number);
    return dir;
}

int load_directory(uint32_t q_handle, module_entry *dir, uint32_t count, const char *caller, int number) {
    int rc = pfm_get_all_modules_in_chassis(q_handle, dir, count);
    if (rc != 0)
        std::printf("%s(%d): pfm_get_all_modules_in_chassis() failed, err 0x%x - %s\n", caller, number,
                    static_cast<unsigned>(rc), syserr2str(rc));
    return rc;
}

} // namespace rv
