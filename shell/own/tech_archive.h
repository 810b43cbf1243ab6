// show tech-support's archive: a .tar.gz written through libarchive into a file made for it
// alone (mode 0600, never over an existing file or through a link), linked into place only
// when it is whole, so that a half-written archive never passes for one.
#pragma once

#include <string>

struct archive;

namespace rvsh {

struct tech_archive {
    std::string path, part; // where it goes, and the file it is written to meanwhile
    int fd = -1;
    struct archive *a = nullptr;
};

// Makes path.part and starts the archive there. False with the reason in err.
bool tech_archive_open(tech_archive &t, const std::string &path, std::string &err);
// One file of the archive, with the time of now. False with the reason in err.
bool tech_archive_add(tech_archive &t, const std::string &name, const std::string &text, std::string &err);
// Finishes it and links it at path (keep), and removes path.part. False with err.
bool tech_archive_close(tech_archive &t, bool keep, std::string &err);

} // namespace rvsh
