// Who may scrape: the listen address, the secret files (a bearer token, or users with crypt(3)
// hashes of their passwords), and the check of each request's Authorization header.
#include "metrics_impl.h"

#include <rvagent_common/secret_file.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <crypt.h>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rva {
namespace {

// read_secret_file checks the size against this before it allocates the buffer. A file of exactly
// 65536 bytes still passes.
constexpr size_t SECRET_FILE_MAX = 64 * 1024;

// Compares without an early exit, so the time taken tells nothing of where they differ.
bool same_secret(const std::string &a, const std::string &b) {
    // A difference in length is recorded up front, because the loop covers only the shorter
    // string. "abc" and "abcd" agree in all three compared bytes and still come out unequal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Text made only of blanks gives an empty string, which load_credentials relies on to reject a
// blank token file and to skip blank lines.
std::string trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Each character adds 6 bits and a byte leaves as soon as 8 are there: "dTpw" is 29, 19, 41, 48
// and yields "u:p". Decoding ends at the first '=', leftover bits under 8 are dropped, and out may
// hold a partial result when it returns false.
bool base64_decode(const char *in, std::string &out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (const char *p = in; *p != '\0' && *p != '='; ++p) {
        size_t v = alphabet.find(*p);
        if (v == std::string::npos) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return true;
}

bool check_basic(credentials &cred, const char *encoded, const std::string &header) {
    {
        // A scraper sends the same header every time: the expensive hash is checked once.
        std::lock_guard<std::mutex> lock(cred.m);
        // last_good is empty until a first success, and must not match then. It holds one whole
        // header, so two users who take turns replace each other's entry and are hashed again each
        // time.
        if (!cred.last_good.empty() && same_secret(cred.last_good, header)) return true;
    }
    std::string pair;
    if (!base64_decode(encoded, pair)) return false;
    // The first colon splits the pair, so a password may contain colons but a user name can't:
    // "u:a:b" is user "u" with password "a:b".
    size_t colon = pair.find(':');
    if (colon == std::string::npos) return false;
    std::string user = pair.substr(0, colon), password = pair.substr(colon + 1);
    explicit_bzero(pair.data(), pair.size());
    bool good = false;
    for (const basic_user &u : cred.users) {
        if (u.name != user) continue;
        // crypt_data is too large to put on a thread's stack without thought, and make_unique also
        // zeroes it, as crypt_rn expects before its first use.
        auto data = std::make_unique<crypt_data>();
        // The stored hash doubles as the setting: crypt_rn takes the method and salt from its
        // front, so the right password reproduces the whole string. h points into data, so the
        // comparison has to come before the wipe. No lock is held during this slow step.
        const char *h = crypt_rn(password.c_str(), u.hash.c_str(), data.get(), sizeof(crypt_data));
        good = h != nullptr && same_secret(h, u.hash);
        explicit_bzero(data.get(), sizeof(crypt_data));
        break;
    }
    explicit_bzero(password.data(), password.size());
    if (good) {
        std::lock_guard<std::mutex> lock(cred.m);
        cred.last_good = header;
    }
    return good;
}

} // namespace

// Accepts "host:port" and "[v6]:port". For "[::1]:9100" the bracket closes at index 4, giving host
// "::1" and port "9100".
bool parse_listen_address(const std::string &text, sockaddr_storage &addr, socklen_t &len) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        // Without brackets a second colon is refused, since "::1:9100" does not show where the
        // address ends and the port begins.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Allowing only 1 to 5 digits means stoul cannot throw. What is left to refuse, such as 99999,
    // falls to the range test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long p = std::stoul(port);
    if (p > 65535) return false;
    // No name lookup is done: this is the one name accepted, and everything else must be a numeric
    // address. An empty host, as in ":9100", is therefore refused.
    if (host == "localhost") host = "127.0.0.1";
    std::memset(&addr, 0, sizeof addr);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(p));
        len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(p));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool is_loopback(const sockaddr_storage &addr) {
    if (addr.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&addr);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

bool read_secret_file(const std::string &path, std::string &text, std::string &err) {
    static const rvcommon::secret_file_rule METRICS_SECRET_RULE = {
        027,
        "a file holding a secret must belong to this user, and neither others may read it nor "
        "its group write it (chmod 600 or 640)",
        false, SECRET_FILE_MAX, "larger than 64 KiB"};
    return rvcommon::read_secret_file(path, METRICS_SECRET_RULE, text, err);
}

bool load_credentials(const metrics_config &cfg, credentials &cred, std::string &err) {
    std::string text;
    if (!cfg.bearer_token_file.empty()) {
        if (!read_secret_file(cfg.bearer_token_file, text, err)) return false;
        cred.bearer_token = trimmed(text);
        explicit_bzero(text.data(), text.size());
        // An empty token must fail here, because credentials_needed takes an empty bearer_token to
        // mean that no token is configured.
        if (cred.bearer_token.empty() || cred.bearer_token.find_first_of(" \t\r\n") != std::string::npos) {
            err = cfg.bearer_token_file + ": expected one token (no blanks) in the file";
            return false;
        }
    }
    if (!cfg.basic_auth_file.empty()) {
        if (!read_secret_file(cfg.basic_auth_file, text, err)) return false;
        size_t pos = 0, line_no = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = trimmed(text.substr(pos, end - pos));
            // For a last line without a newline, end is text.size(), so pos goes one past it and
            // the loop ends.
            pos = end + 1;
            ++line_no;
            if (line.empty() || line[0] == '#') continue;
            size_t colon = line.find(':');
            // Passwords are kept only as crypt(3) hashes ("$id$..."), never as they are typed.
            if (colon == 0 || colon == std::string::npos || colon + 1 >= line.size() || line[colon + 1] != '$') {
                err = cfg.basic_auth_file + ": line " + std::to_string(line_no) +
                      ": expected user:hash, the hash made by crypt(3) (openssl passwd -6, mkpasswd)";
                return false;
            }
            basic_user u{line.substr(0, colon), line.substr(colon + 1)};
            auto data = std::make_unique<crypt_data>();
            // A trial run with an empty password, made only to learn whether crypt_rn accepts the
            // method and salt. An unsupported hash is thus reported at load time with its line
            // number.
            if (crypt_rn("", u.hash.c_str(), data.get(), sizeof(crypt_data)) == nullptr) {
                err = cfg.basic_auth_file + ": line " + std::to_string(line_no) +
                      ": a hash this host's crypt(3) does not know";
                return false;
            }
            cred.users.push_back(std::move(u));
        }
        // A file with only comments would leave users empty, and credentials_needed would then let
        // every request through although a file was configured.
        if (cred.users.empty()) {
            err = cfg.basic_auth_file + ": no user in the file";
            return false;
        }
    }
    return true;
}

bool credentials_needed(const credentials &cred) {
    return !cred.bearer_token.empty() || !cred.users.empty();
}

// With no credentials configured every request passes. Otherwise the header's scheme, compared
// without regard to case, must be one that is configured; a Basic header against a bearer token
// alone ends at the last line as wrong.
auth_result check_authorization(credentials &cred, const char *header) {
    if (!credentials_needed(cred)) return AUTH_OK;
    if (header == nullptr) return AUTH_WRONG;
    if (!cred.bearer_token.empty() && strncasecmp(header, "Bearer ", 7) == 0)
        return same_secret(trimmed(header + 7), cred.bearer_token) ? AUTH_OK : AUTH_WRONG;
    if (!cred.users.empty() && strncasecmp(header, "Basic ", 6) == 0) {
        const char *encoded = header + 6;
        while (*encoded == ' ') ++encoded;
        return check_basic(cred, encoded, header) ? AUTH_OK : AUTH_WRONG;
    }
    return AUTH_WRONG;
}

} // namespace rva
