/*
 * Builds the on-disk form of one Docker context for a test to point the CLI at. The hash of the
 * context's name gives a single folder name, used under both the metadata and the TLS tree. Old
 * folders under that name go first, then the metadata and any certificate files are written, and
 * config.json is changed last. Errors surface as exceptions, and what was written before one stays
 * on disk.
 */
#include "docker_context.h"

#include <boost/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <stdexcept>

namespace vorlune::test {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

void write_file(const fs::path& path, const json::value& value) {
    // A failed open leaves the stream in a failed state, so the explicit flush below reports that
    // as well as a short write; the destructor would swallow both.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << json::serialize(value);
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string docker_context_id(std::string_view name) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(name.data(), name.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    // High nibble first, so byte 0x0a becomes "0a"; the 32 bytes of a SHA-256 give 64 characters.
    for (unsigned int i = 0; i < size; ++i) {
        id += hex[digest[i] >> 4];
        id += hex[digest[i] & 0xf];
    }
    return id;
}

void write_docker_context(const fs::path& config_dir, const DockerContext& context, bool current) {
    const std::string id = docker_context_id(context.name);
    const fs::path meta = config_dir / "contexts" / "meta" / id;
    const fs::path tls = config_dir / "contexts" / "tls" / id;
    // Both trees are cleared, or a context rewritten without TLS files would keep the certificates
    // of its predecessor.
    fs::remove_all(meta);
    fs::remove_all(tls);
    fs::create_directories(meta);
    write_file(meta / "meta.json",
               {{"Name", context.name},
                {"Metadata", json::object{}},
                {"Endpoints", {{"docker", {{"Host", context.host}, {"SkipTLSVerify", context.skip_tls_verify}}}}}});

    if (!context.tls_files.empty()) {
        fs::create_directories(tls / "docker");
        for (const char* file : {"ca.pem", "cert.pem", "key.pem"}) {
            if (fs::exists(context.tls_files / file)) fs::copy_file(context.tls_files / file, tls / "docker" / file);
        }
    }

    if (current) {
        // Keeps whatever else a config.json written earlier holds.
        json::object config;
        // With no config.json yet, the object stays empty and gains just the one key; text that is
        // not valid JSON throws.
        if (std::ifstream in(config_dir / "config.json"); in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            config = json::parse(text).as_object();
        }
        config["currentContext"] = context.name;
        write_file(config_dir / "config.json", config);
    }
}

}  // namespace vorlune::test
