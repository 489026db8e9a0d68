// Build-time tool: turns files into C++ sources. Brotli-compressed assets for
// the asset protocol, plain texts, Base64 texts, the launcher script's
// SHA-256 hash for the content-security settings, and raw bytes (a file of
// any size, where a text would pass what a string literal may hold).
//
//   embed OUT.cpp [--asset KEY=PATH]... [--text NAME=PATH]... [--base64 NAME=PATH]...
//                 [--sha256-csp NAME=PATH]... [--bytes NAME=PATH]...
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "embed: cannot read " << path << "\n";
        std::exit(1);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string brotli(const std::string& plain) {
    size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "embed: brotli failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string sha256(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

void bytes_literal(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    if (bytes.empty()) out << "0";
    out << "\n};\n";
}

std::string cxx_string(const std::string& text) {
    // A byte-exact string literal: every byte outside printable ASCII as an octal escape.
    std::string out = "std::string_view(\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c >= 0x20 && c < 0x7F && c != '?') out += static_cast<char>(c);
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += "\", " + std::to_string(text.size()) + ")";
    return out;
}

std::pair<std::string, std::string> split(const std::string& arg) {
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
        std::cerr << "embed: expected NAME=PATH, got " << arg << "\n";
        std::exit(1);
    }
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: embed OUT.cpp [--asset KEY=PATH]... [--text NAME=PATH]... "
                     "[--base64 NAME=PATH]... [--sha256-csp NAME=PATH]... [--bytes NAME=PATH]...\n";
        return 2;
    }
    std::ostringstream body;
    std::ostringstream table;
    size_t assets = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        auto [name, path] = split(argv[i + 1]);
        std::string plain = read_all(path);
        if (opt == "--asset") {
            std::string packed = brotli(plain);
            std::string var = "asset_" + std::to_string(assets++);
            bytes_literal(body, var, packed);
            table << "    {" << cxx_string(name) << ", " << var << ", sizeof " << var << ", "
                  << plain.size() << "},\n";
        } else if (opt == "--text") {
            body << "extern const std::string_view " << name << ";\n";
            body << "const std::string_view " << name << " = " << cxx_string(plain) << ";\n";
        } else if (opt == "--base64") {
            body << "extern const std::string_view " << name << ";\n";
            body << "const std::string_view " << name << " = " << cxx_string(base64(plain)) << ";\n";
        } else if (opt == "--sha256-csp") {
            body << "extern const std::string_view " << name << ";\n";
            body << "const std::string_view " << name << " = "
                 << cxx_string("'sha256-" + base64(sha256(plain)) + "'") << ";\n";
        } else if (opt == "--bytes") {
            // NAME[] and NAMESize.
            body << "extern const unsigned char " << name << "[];\n";
            body << "extern const size_t " << name << "Size;\n";
            bytes_literal(body, name, plain);
            body << "const size_t " << name << "Size = " << plain.size() << ";\n";
        } else {
            std::cerr << "embed: unknown option " << opt << "\n";
            return 2;
        }
    }
    std::ofstream out(argv[1], std::ios::binary);
    out << "// Generated at build time; do not edit.\n"
        << "#include <cstddef>\n#include <string_view>\n#include \"context/embedded.hpp\"\n"
        << "namespace lumevra::generated {\n"
        << body.str();
    if (assets > 0) {
        out << "extern const EmbeddedFile EMBEDDED_ASSETS[];\n"
            << "extern const size_t kEmbeddedFileCount;\n"
            << "const EmbeddedFile EMBEDDED_ASSETS[] = {\n"
            << table.str() << "};\n"
            << "const size_t kEmbeddedFileCount = " << assets << ";\n";
    }
    out << "}  // namespace lumevra::generated\n";
    return out ? 0 : 1;
}
