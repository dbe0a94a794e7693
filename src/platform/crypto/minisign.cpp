#include "platform/crypto/minisign.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "common/encoding.hpp"
#include "common/try.hpp"
#include "platform/crypto/random.hpp"

namespace halvix::platform::crypto::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The file's text: as given when it starts with a comment line, else its Base64 decoded.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view what) {
    text = trim(text);
    if (text.starts_with(kUntrusted)) {
        return std::string(text);
    }
    auto decoded = common::encoding::base64_decode(text);
    if (!decoded) {
        return std::unexpected(std::string(what) + " is neither a minisign file nor its Base64");
    }
    return std::move(*decoded);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, std::string_view bytes) {
    std::memcpy(target.data(), bytes.data(), N);
}

std::expected<PublicKey, std::string> decode_key_line(std::string_view line) {
    auto bytes = common::encoding::base64_decode(trim(line));
    if (!bytes || bytes->size() != 42) {
        return std::unexpected("the public key is not a minisign key");
    }
    if (bytes->substr(0, 2) != "Ed") {
        return std::unexpected("the public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    text = trim(text);
    if (text.empty()) {
        return std::unexpected("the public key is empty");
    }
    // The bare key line decodes to exactly 42 bytes starting with "Ed".
    if (auto bare = common::encoding::base64_decode(text); bare && bare->size() == 42) {
        return decode_key_line(text);
    }
    auto file = file_text(text, "the public key");
    HALVIX_TRY(file);
    const auto lines = split_lines(trim(*file));
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
        return std::unexpected("the public key is not a minisign key file");
    }
    return decode_key_line(lines[1]);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto file = file_text(text, "the signature");
    HALVIX_TRY(file);
    const auto lines = split_lines(trim(*file));
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("the signature is not a minisign signature file");
    }
    auto bytes = common::encoding::base64_decode(trim(lines[1]));
    if (!bytes || bytes->size() != 74) {
        return std::unexpected("the signature line is not a minisign signature");
    }
    Signature signature;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return std::unexpected("the signature uses an unknown algorithm");
    }
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = common::encoding::base64_decode(trim(lines[3]));
    if (!global || global->size() != 64) {
        return std::unexpected("the trusted comment's signature is malformed");
    }
    copy_into(signature.global_signature, *global);
    return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view message,
                                        std::string_view signature_text) {
    require_sodium();
    auto signature = parse_signature(signature_text);
    HALVIX_TRY(signature);
    if (signature->key_id != key.key_id) {
        return std::unexpected("the signature was made with another key");
    }
    int verified = -1;
    if (signature->prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(),
                                               key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature->signature.data(),
                                               reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key.key.data());
    }
    if (verified != 0) {
        return std::unexpected("the signature does not verify");
    }
    std::string global_message(signature->signature.begin(), signature->signature.end());
    global_message += signature->trusted_comment;
    if (crypto_sign_verify_detached(signature->global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return std::unexpected("the trusted comment's signature does not verify");
    }
    return {};
}

}  // namespace halvix::platform::crypto::minisign
