// Fuzz target: who may scrape the metrics endpoint. The input's first byte picks what is read:
// an Authorization header against credentials whose secrets the input cannot know (a token and
// a password drawn at random when the target starts): no header may pass; the secret files a
// configuration names (a bearer token file, a basic-auth file of user:crypt-hash lines, written
// with a secret file's mode), then headers against what they hold; or a listen address.
#include "fuzz_files.h"

#include "metrics/metrics_impl.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

std::string random_text(size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(n, 'x');
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, out.data(), n) != static_cast<ssize_t>(n)) fz::fail("cannot read /dev/urandom");
    close(fd);
    for (char &c : out) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    return out;
}

struct secrets {
    std::string token, password;
    rva::credentials cred;
};

secrets &unknown() {
    static secrets *s = [] {
        auto *made = new secrets;
        made->token = random_text(32);
        made->password = random_text(24);
        made->cred.bearer_token = made->token;
        std::string salt = "$6$" + random_text(16) + "$";
        auto data = std::make_unique<crypt_data>();
        const char *hash = crypt_rn(made->password.c_str(), salt.c_str(), data.get(), sizeof(crypt_data));
        if (hash == nullptr) fz::fail("cannot hash a password");
        made->cred.users.push_back(rva::basic_user{"scraper", hash});
        return made;
    }();
    return *s;
}

// The headers that follow in the input: a length byte pair and the text each, NUL-terminated.
void check_headers(rva::credentials &cred, fz::byte_stream &s, bool secrets_unknown) {
    for (int i = 0; i < 8 && !s.empty(); ++i) {
        std::string header = s.text(8192);
        rva::auth_result r = rva::check_authorization(cred, s.flag() ? nullptr : header.c_str());
        if (secrets_unknown && r == rva::AUTH_OK) fz::fail("a header passed without the secret");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::byte_stream s(data, size);
    switch (s.u8() % 3) {
    case 0: {
        secrets &k = unknown();
        check_headers(k.cred, s, true);
        break;
    }
    case 1: {
        rva::metrics_config cfg;
        bool token = s.flag();
        std::vector<uint8_t> file = s.bytes(s.u16());
        std::string path = fz::write_file("secret", file, 0600);
        (token ? cfg.bearer_token_file : cfg.basic_auth_file) = path;
        rva::credentials cred;
        std::string err;
        if (rva::load_credentials(cfg, cred, err)) {
            if (!rva::credentials_needed(cred)) fz::fail("secret files taken without a secret");
            check_headers(cred, s, false);
        } else if (err.empty()) {
            fz::fail("secret files refused without a reason");
        }
        break;
    }
    default: {
        std::string text = s.text(512);
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (rva::parse_listen_address(text, addr, len)) {
            bool v4 = addr.ss_family == AF_INET && len == sizeof(sockaddr_in);
            bool v6 = addr.ss_family == AF_INET6 && len == sizeof(sockaddr_in6);
            if (!v4 && !v6) fz::fail("a listen address of no family");
            (void)rva::is_loopback(addr);
        }
        break;
    }
    }
    return 0;
}
