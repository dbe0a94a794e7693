#pragma once
// Verification of minisign signatures (Ed25519 through libsodium).
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 key. A signature file is four lines:
// an untrusted comment, the Base64 of algorithm ("ED": the message's BLAKE2b-512
// is signed; "Ed": the message itself is signed) + key id + 64-byte signature,
// "trusted comment: <text>", and the Base64 of the global signature over the
// signature bytes followed by the trusted comment's text.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvix::platform::crypto::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key given as the key file's text, as the standard Base64 of that
// text (the form the application carries compiled in), or as the bare key line.
// Surrounding white space is ignored.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Reads a signature given as the signature file's text or as its standard Base64.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks `signature_text` (see parse_signature) over `message` with `key`: the key
// ids must agree, the signature must verify and so must the trusted comment's
// global signature. The error texts never repeat key or signature bytes.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view message,
                                        std::string_view signature_text);

// The same check over a message given in pieces, as it arrives: nothing of it
// is kept. start() reads the signature and checks its key id; finish() gives
// what verify() gives for the whole message, with the same texts.
class StreamVerifier {
public:
    static std::expected<StreamVerifier, std::string> start(const PublicKey& key, std::string_view signature_text);
    StreamVerifier(StreamVerifier&&) noexcept;
    StreamVerifier& operator=(StreamVerifier&&) noexcept;
    ~StreamVerifier();

    void update(std::string_view piece);
    // Once, after the last piece.
    [[nodiscard]] std::expected<void, std::string> finish();

    struct State;

private:
    explicit StreamVerifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvix::platform::crypto::minisign
