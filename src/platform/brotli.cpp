/*
 * Decodes one brotli stream whose decoded size is known in advance, calling libbrotlidec through
 * functions bound at run time. `load_decoder` opens the library and binds five entry points into a
 * `DecoderApi`, and `g_decoder` holds that outcome for `decode` to read through `loaded_decoder`.
 * `decode_with` hands the whole input and an output buffer of exactly the expected size to one
 * streaming call, then turns the decoder's result into the content or a reason. `decode` also
 * turns allocation failures for that buffer into error texts.
 */
#include "platform/brotli.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <brotli/decode.h>

#include "common/try.hpp"
#include "platform/shared_library.hpp"

// The texts are joined by hand: the decoder is small and links no formatting.
namespace halvix::platform::brotli {

namespace {

// Each pointer is typed from the library header's own declaration, so calls through it use the
// header's signature. All are null until bound.
struct DecoderApi {
    decltype(&::BrotliDecoderCreateInstance) create = nullptr;
    decltype(&::BrotliDecoderDestroyInstance) destroy = nullptr;
    decltype(&::BrotliDecoderDecompressStream) decompress_stream = nullptr;
    decltype(&::BrotliDecoderGetErrorCode) error_code = nullptr;
    decltype(&::BrotliDecoderErrorString) error_string = nullptr;
};

std::expected<DecoderApi, std::string> load_decoder() {
    auto library = shared_library::SharedLibrary::open({"libbrotlidec.so.1", "libbrotlidec.so"});
    HALVIX_TRY(library);
    DecoderApi api;
    // The five binds share one error text. If it is nonempty after all of them, loading fails with
    // that text.
    std::string error;
    library->bind(api.create, "BrotliDecoderCreateInstance", error);
    library->bind(api.destroy, "BrotliDecoderDestroyInstance", error);
    library->bind(api.decompress_stream, "BrotliDecoderDecompressStream", error);
    library->bind(api.error_code, "BrotliDecoderGetErrorCode", error);
    library->bind(api.error_string, "BrotliDecoderErrorString", error);
    if (!error.empty()) return std::unexpected(std::move(error));
    return api;
}

// `load_decoder` is the loader; `decode` reads its stored result, a table or an error, through
// `loaded_decoder`.
shared_library::Loaded<DecoderApi> g_decoder(load_decoder);

const std::expected<DecoderApi, std::string>& loaded_decoder() { return g_decoder.load(); }

// The library's name of an error ("PADDING_1").
std::string_view error_name(const DecoderApi& api, BrotliDecoderErrorCode code) {
    const char* text = api.error_string(code);
    return text != nullptr ? text : "unknown error";
}

std::expected<std::string, std::string> decode_with(const DecoderApi& api, std::string_view stream,
                                                    std::size_t size) {
    // The state is destroyed through the unique_ptr on every return below, including the error
    // paths.
    const auto destroy = [&api](BrotliDecoderState* state) { api.destroy(state); };
    const std::unique_ptr<BrotliDecoderState, decltype(destroy)> state(api.create(nullptr, nullptr, nullptr),
                                                                       destroy);
    if (state == nullptr) return std::unexpected(std::string("the brotli decoder could not be created"));

    // The decoder gets exactly `size` bytes of room through available_out, so it never writes past
    // the buffer.
    std::string content(size, '\0');
    std::size_t available_in = stream.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t available_out = content.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(content.data());
    // All of the stream and all of the room for its content at once: one call
    // either finishes or says what is wrong.
    const BrotliDecoderResult result =
        api.decompress_stream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Example with size 10: a stream holding 7 bytes ends in SUCCESS with available_out 3, giving
    // "holds 7 bytes, not 10". A stream holding 12 bytes runs out of room and gives
    // NEEDS_MORE_OUTPUT.
    switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0) return std::unexpected(std::string("the brotli stream goes on after its end"));
            if (available_out != 0) {
                return std::unexpected("the brotli stream holds " + std::to_string(size - available_out) +
                                       " bytes, not " + std::to_string(size));
            }
            return content;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            return std::unexpected("the brotli stream holds more than " + std::to_string(size) + " bytes");
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The decoder used all the input without reaching the stream's end marker.
            return std::unexpected(std::string("the brotli stream ends early"));
        case BROTLI_DECODER_RESULT_ERROR:
            break;
    }
    // Reached only for BROTLI_DECODER_RESULT_ERROR; the error code is read from the same decoder
    // state.
    return std::unexpected("the brotli stream is corrupt (" +
                           std::string(error_name(api, api.error_code(state.get()))) + ")");
}

}  // namespace

std::expected<std::string, std::string> decode(std::string_view stream, std::size_t size) {
    const auto& api = loaded_decoder();
    HALVIX_TRY(api);
    // Building the `size`-byte output string can throw bad_alloc, or length_error for a size
    // beyond the string's maximum; both become error texts here.
    try {
        return decode_with(*api, stream, size);
    } catch (const std::bad_alloc&) {
        return std::unexpected("no memory for the " + std::to_string(size) + " bytes of a brotli stream");
    } catch (const std::length_error&) {
        return std::unexpected("no memory for the " + std::to_string(size) + " bytes of a brotli stream");
    }
}

}  // namespace halvix::platform::brotli
