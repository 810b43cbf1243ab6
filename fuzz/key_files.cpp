// Fuzz target: the CURVE key files. The input holds a public key file and a secret key file
// (a 16-bit length splits them), written with the mode a key file has, and loaded as the router
// and the module server load them. A pair taken must be two valid keys that belong together; a
// pair refused must say why and keep no secret.
#include "fuzz_files.h"

#include "chassis_internal.h"

#include <zmq.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::byte_stream s(data, size);
    std::vector<uint8_t> pub = s.bytes(s.u16());
    std::vector<uint8_t> sec = s.rest();
    std::string pub_path = fz::write_file("pair.pub", pub, 0644);
    std::string sec_path = fz::write_file("pair.key", sec, 0600);

    std::string key, err;
    if (rvc::public_key_load(pub_path, key, err)) {
        if (!rvc::key_text_valid(key)) fz::fail("a public key taken that is not a key");
    } else if (err.empty()) {
        fz::fail("a public key refused without a reason");
    }

    rvc::key_pair keys;
    err.clear();
    if (rvc::keys_load(pub_path, sec_path, keys, err)) {
        char derived[rvc::KEY_TEXT_LEN + 1];
        if (!rvc::key_text_valid(keys.public_key) || !rvc::key_text_valid(keys.secret_key) ||
            zmq_curve_public(derived, keys.secret_key.c_str()) != 0 || keys.public_key != derived)
            fz::fail("a key pair taken that does not belong together");
    } else {
        if (err.empty()) fz::fail("a key pair refused without a reason");
        if (!keys.secret_key.empty()) fz::fail("a refused key pair kept its secret");
        // The reason names the files; what else it says may not hold the secret key.
        for (const std::string &path : {pub_path, sec_path}) {
            for (size_t at; (at = err.find(path)) != std::string::npos;) err.erase(at, path.size());
        }
        std::string text(sec.begin(), sec.end());
        std::string line = text.substr(0, text.find('\n'));
        if (rvc::key_text_valid(line) && err.find(line) != std::string::npos)
            fz::fail("the reason shows the secret key");
    }
    return 0;
}
