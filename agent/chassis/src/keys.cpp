// CURVE key pairs: generation and key files.
#include "chassis_internal.h"

#include <rvagent_common/secret_file.h>

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace rvc {
namespace {

// Size of the read buffer on the stack. A file must be smaller than this, since read_small_file
// refuses one that fills the buffer.
constexpr size_t KEY_FILE_MAX = 4096;

// Reads errno, so it has to be called right after the failing call, before a close or unlink can
// change it.
std::string sys_error(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// The first line of the file that is neither empty nor a comment, without surrounding blanks.
std::string first_value_line(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        size_t b = line.find_first_not_of(" \t\r");
        if (b != std::string_view::npos && line[b] != '#') {
            size_t e = line.find_last_not_of(" \t\r");
            // Both positions are inclusive, hence the + 1: for "  abc\r" b is 2 and e is 4, which
            // gives three characters.
            return std::string(line.substr(b, e - b + 1));
        }
        pos = end + 1;
    }
    return {};
}

// Reads until end of file, since one read may return less than the whole. text is set only on
// success, and the descriptor stays open for the caller to close.
bool read_small_file(int fd, const std::string &path, std::string &text, std::string &err) {
    char buf[KEY_FILE_MAX];
    size_t got = 0;
    bool done = false;
    while (!done) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = sys_error("cannot read", path);
            break;
        }
        if (n == 0) {
            text.assign(buf, got);
            done = true;
            break;
        }
        got += static_cast<size_t>(n);
        // Must be tested before the next read: with no room left that read would ask for 0 bytes,
        // return 0 and pass for the end of the file, cutting the text short.
        if (got == sizeof(buf)) {
            err = path + ": too large for a key file";
            break;
        }
    }
    // What was read may be a secret key: it does not stay on the stack, however the read ended.
    explicit_bzero(buf, sizeof(buf));
    return done;
}

// Writes text to a file created with mode; replaces an existing one only when overwrite (through
// a new file renamed over it, so the old one is never left half written or with wider rights).
bool write_key_file(const std::string &path, const std::string &text, mode_t mode, bool overwrite,
                    std::string &err) {
    std::string target = overwrite ? path + ".new" : path;
    // A file left by an interrupted run would make the O_EXCL below fail.
    if (overwrite) unlink(target.c_str());
    // O_EXCL makes an existing target an error, which is what protects an existing key when
    // overwrite is false.
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        err = sys_error("cannot create", target);
        return false;
    }
    // The umask can take bits away from the mode given to open; fchmod sets it exactly. With a
    // umask of 077, a 0644 file would otherwise end up 0600.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, so the loop cannot spin without progress.
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that the final name does not come to stand for
    // contents not yet on disk.
    if (ok) ok = fsync(fd) == 0;
    if (!ok) err = sys_error("cannot write", target);
    // close can report a late write error. It is recorded only when nothing failed earlier, so
    // that the first reason is kept.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = sys_error("cannot write", target);
    }
    if (ok && overwrite && rename(target.c_str(), path.c_str()) != 0) {
        ok = false;
        err = sys_error("cannot replace", path);
    }
    // Reached only after this call created target itself, so it does not remove a file that was
    // there before.
    if (!ok) unlink(target.c_str());
    return ok;
}

} // namespace

bool key_text_valid(const std::string &text) {
    // The length must be checked before decoding: Z85 turns 5 characters into 4 bytes, so 40
    // characters fill the 32 bytes of bin exactly and a longer text would overrun it.
    if (text.size() != KEY_TEXT_LEN) return false;
    uint8_t bin[KEY_LEN];
    return zmq_z85_decode(bin, text.c_str()) != nullptr;
}

bool public_key_load(const std::string &path, std::string &key, std::string &err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = sys_error("cannot open", path);
        return false;
    }
    std::string text;
    bool got_text = read_small_file(fd, path, text, err);
    close(fd);
    if (!got_text) return false;
    key = first_value_line(text);
    if (!key_text_valid(key)) {
        err = path + ": no 40-character Z85 key in the file";
        return false;
    }
    return true;
}

bool keys_load(const std::string &public_path, const std::string &secret_path, key_pair &keys,
               std::string &err) {
    if (!public_key_load(public_path, keys.public_key, err)) return false;
    // A link in the key's place is followed, as it always was: key files are the operator's to
    // lay out.
    static const rvcommon::secret_file_rule SECRET_KEY_RULE = {
        077, "a secret key file must belong to this user and be readable by it alone (chmod 600)",
        true, KEY_FILE_MAX - 1, "too large for a key file"};
    std::string text;
    if (!rvcommon::read_secret_file(secret_path, SECRET_KEY_RULE, text, err)) return false;
    keys.secret_key = first_value_line(text);
    explicit_bzero(text.data(), text.size());
    if (!key_text_valid(keys.secret_key)) {
        explicit_bzero(keys.secret_key.data(), keys.secret_key.size());
        keys.secret_key.clear();
        err = secret_path + ": no 40-character Z85 key in the file";
        return false;
    }
    // The pair must belong together, or every peer would refuse us with no clear reason.
    char derived[KEY_TEXT_LEN + 1];
    if (zmq_curve_public(derived, keys.secret_key.c_str()) != 0 || keys.public_key != derived) {
        explicit_bzero(keys.secret_key.data(), keys.secret_key.size());
        keys.secret_key.clear();
        err = public_path + " does not hold the public key of " + secret_path;
        return false;
    }
    return true;
}

bool keygen_write(const std::string &public_path, const std::string &secret_path, bool overwrite,
                  std::string &public_key, std::string &err) {
    char pub[KEY_TEXT_LEN + 1];
    char sec[KEY_TEXT_LEN + 1];
    if (zmq_curve_keypair(pub, sec) != 0) {
        err = std::string("cannot make a key pair: ") + zmq_strerror(zmq_errno());
        return false;
    }
    std::string sec_text = std::string(sec) + "\n";
    explicit_bzero(sec, sizeof(sec));
    // The secret key goes first, so a failure here leaves no new public key without its secret.
    // The text is wiped before the result is looked at, which covers both outcomes.
    bool written = write_key_file(secret_path, sec_text, 0600, overwrite, err);
    explicit_bzero(sec_text.data(), sec_text.size());
    if (!written) return false;
    if (!write_key_file(public_path, std::string(pub) + "\n", 0644, overwrite, err)) {
        if (!overwrite) unlink(secret_path.c_str()); // no half pair left behind
        return false;
    }
    // Handed to the caller only once both files are written.
    public_key = pub;
    return true;
}

} // namespace rvc
