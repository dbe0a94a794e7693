/*
 * Parses minisign public keys and signatures, given as their text files or as the Base64 of those
 * files, and checks a message against them, either whole or fed in pieces. Parsing checks the line
 * layout, decodes the Base64 lines and splits the fixed-size blobs into the algorithm, key id and
 * key or signature. `verify` and `StreamVerifier` both match the key id first. They then check the
 * message signature, over the BLAKE2b-512 digest for "ED" or over the message itself for "Ed", and
 * last the global signature over the signature bytes followed by the trusted comment.
 */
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

// Strips spaces, tabs, CRs and LFs from both ends.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Splits on LF and strips a trailing CR from each line. A final line without an LF is kept, and a
// trailing LF adds no empty line. Example: "a\r\nb\n" gives {"a", "b"}.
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
    // Otherwise the whole trimmed text must be Base64, and its decoding is the file's text.
    auto decoded = common::encoding::base64_decode(text);
    if (!decoded) {
        return std::unexpected(std::string(what) + " is neither a minisign file nor its Base64");
    }
    return std::move(*decoded);
}

// The caller must pass at least N bytes; exactly N are copied.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, std::string_view bytes) {
    std::memcpy(target.data(), bytes.data(), N);
}

std::expected<PublicKey, std::string> decode_key_line(std::string_view line) {
    auto bytes = common::encoding::base64_decode(trim(line));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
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
        // A 42-byte decoding that does not start with "Ed" is rejected by decode_key_line, not
        // read as a file.
        return decode_key_line(text);
    }
    auto file = file_text(text, "the public key");
    HALVIX_TRY(file);
    const auto lines = split_lines(trim(*file));
    // The key file must be exactly two lines: the untrusted comment and the key line.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
        return std::unexpected("the public key is not a minisign key file");
    }
    return decode_key_line(lines[1]);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto file = file_text(text, "the signature");
    HALVIX_TRY(file);
    const auto lines = split_lines(trim(*file));
    // Four lines: the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("the signature is not a minisign signature file");
    }
    auto bytes = common::encoding::base64_decode(trim(lines[1]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!bytes || bytes->size() != 74) {
        return std::unexpected("the signature line is not a minisign signature");
    }
    Signature signature;
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    // "ED" signs the message's BLAKE2b-512 digest; "Ed" signs the message itself.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return std::unexpected("the signature uses an unknown algorithm");
    }
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    // The trusted comment is the text after the "trusted comment: " prefix, and it is covered by
    // the global signature.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = common::encoding::base64_decode(trim(lines[3]));
    if (!global || global->size() != 64) {
        return std::unexpected("the trusted comment's signature is malformed");
    }
    copy_into(signature.global_signature, *global);
    return signature;
}

namespace {

std::expected<void, std::string> check_global(const PublicKey& key, const Signature& signature) {
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // neither can be changed alone.
    std::string global_message(signature.signature.begin(), signature.signature.end());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0) {
        return std::unexpected("the trusted comment's signature does not verify");
    }
    return {};
}

std::expected<Signature, std::string> signature_for(const PublicKey& key, std::string_view signature_text) {
    auto signature = parse_signature(signature_text);
    HALVIX_TRY(signature);
    // The key ids must match before any cryptographic check.
    if (signature->key_id != key.key_id) {
        return std::unexpected("the signature was made with another key");
    }
    return signature;
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, std::string_view message,
                                        std::string_view signature_text) {
    require_sodium();
    auto signature = signature_for(key, signature_text);
    HALVIX_TRY(signature);
    int verified = -1;
    if (signature->prehashed) {
        // An unkeyed BLAKE2b with the largest output, 64 bytes, matching the digest that "ED"
        // signatures sign.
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
    // The global signature is checked only after the message signature has verified.
    return check_global(key, *signature);
}

// ---- In pieces -----------------------------------------------------------------

struct StreamVerifier::State {
    PublicKey key;
    Signature signature;
    crypto_generichash_state blake2b{};  // "ED": the message's BLAKE2b-512
    crypto_hash_sha512_state sha512{};   // "Ed": SHA-512(R || A || message), Ed25519's own hash
    // Set by the first finish, which consumes the hash state, so later calls are refused.
    bool finished = false;
};

namespace {

// Ed25519 verification (RFC 8032, as libsodium checks it) with the message's
// hash computed as it arrived: S must be a canonical scalar, R and A valid
// points of the main subgroup, and [S]B = R + [k]A with k = SHA-512(R || A || M) mod L.
bool ed25519_check(const PublicKey& key, const Signature& signature, crypto_hash_sha512_state& hash) {
    // R is the first 32 bytes of the signature and S the last 32.
    const unsigned char* r = signature.signature.data();
    const unsigned char* s = signature.signature.data() + 32;
    // S is zero-extended to 64 bytes so the 64-byte reduction gives S mod L. The result equals S
    // only when S is already below L.
    std::array<unsigned char, 64> wide{};
    std::memcpy(wide.data(), s, 32);
    std::array<unsigned char, 32> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;
    if (crypto_core_ed25519_is_valid_point(r) == 0 || crypto_core_ed25519_is_valid_point(key.key.data()) == 0) {
        return false;
    }
    std::array<unsigned char, 64> digest{};
    // This hash was started in start with R and A and then fed every piece, so it is SHA-512(R ||
    // A || M).
    crypto_hash_sha512_final(&hash, digest.data());
    std::array<unsigned char, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
    std::array<unsigned char, 32> s_b{};
    std::array<unsigned char, 32> k_a{};
    std::array<unsigned char, 32> sum{};
    // The noclamp forms use S and k exactly as given, as Ed25519 verification requires.
    if (crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key.key.data()) != 0 ||
        crypto_core_ed25519_add(sum.data(), r, k_a.data()) != 0) {
        return false;
    }
    // The comparison runs in time independent of where the bytes differ.
    return sodium_memcmp(sum.data(), s_b.data(), 32) == 0;
}

}  // namespace

StreamVerifier::StreamVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamVerifier::StreamVerifier(StreamVerifier&&) noexcept = default;
StreamVerifier& StreamVerifier::operator=(StreamVerifier&&) noexcept = default;
StreamVerifier::~StreamVerifier() = default;

std::expected<StreamVerifier, std::string> StreamVerifier::start(const PublicKey& key,
                                                                 std::string_view signature_text) {
    require_sodium();
    auto signature = signature_for(key, signature_text);
    HALVIX_TRY(signature);
    auto state = std::make_unique<State>();
    state->key = key;
    state->signature = std::move(*signature);
    if (state->signature.prehashed) {
        // An unkeyed 64-byte BLAKE2b, fed the pieces and finished in finish.
        crypto_generichash_init(&state->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
    } else {
        crypto_hash_sha512_init(&state->sha512);
        // R (the first 32 signature bytes) and then A go in before any message piece, in the order
        // SHA-512(R || A || M) needs.
        crypto_hash_sha512_update(&state->sha512, state->signature.signature.data(), 32);
        crypto_hash_sha512_update(&state->sha512, state->key.key.data(), state->key.key.size());
    }
    return StreamVerifier(std::move(state));
}

void StreamVerifier::update(std::string_view piece) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    if (state_->signature.prehashed) {
        crypto_generichash_update(&state_->blake2b, bytes, piece.size());
    } else {
        crypto_hash_sha512_update(&state_->sha512, bytes, piece.size());
    }
}

std::expected<void, std::string> StreamVerifier::finish() {
    State& state = *state_;
    // A second call is refused because the hash state was already finalized.
    if (state.finished) return std::unexpected("the signature was checked already");
    state.finished = true;
    bool verified = false;
    if (state.signature.prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state.blake2b, digest.data(), digest.size());
        verified = crypto_sign_verify_detached(state.signature.signature.data(), digest.data(), digest.size(),
                                               state.key.key.data()) == 0;
    } else {
        verified = ed25519_check(state.key, state.signature, state.sha512);
    }
    if (!verified) {
        return std::unexpected("the signature does not verify");
    }
    return check_global(state.key, state.signature);
}

}  // namespace halvix::platform::crypto::minisign
