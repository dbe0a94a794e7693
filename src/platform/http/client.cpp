/*
 * Sends one HTTP or HTTPS request through libcurl, which is loaded and initialised on first use,
 * and turns the outcome into a Response or an Error. send() checks the URL and headers, builds
 * libcurl's header list and options, and runs the transfer on the calling thread. The callbacks
 * on_header, on_body, on_progress and on_ssl_context all work on one Transfer that lives on
 * send()'s stack. A reply body is kept whole in memory or handed to a BodySink as a head followed
 * by chunks, and both ways are cut off at the request's byte cap. end_transfers() sets a flag that
 * later calls of send() and the progress callback of any running transfer both check, while the
 * process-wide default ClientOptions are read under a mutex and swapped by ScopedClientOptions.
 */
#include "platform/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "platform/shared_library.hpp"


namespace halvix::platform::http {

namespace {

// Compares byte for byte with only A to Z folded to lower case, so the result does not depend on
// the locale; "Content-Type" equals "content-type", and every byte outside A to Z must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// RFC 9110 token characters.
bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    // The other token characters are these fifteen symbols; space, colon, quotes and brackets are
    // not among them, so check_header refuses names such as "X Name" or "Name:".
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips spaces and tabs from the front, and spaces, tabs, CR and LF from the back, because
// libcurl hands each header line over with its line ending; "  text/html \r\n" becomes
// "text/html".
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// libcurl is loaded, and initialised, on the first request rather than linked:
// the short command-line modes start without it and the many libraries it
// brings. The OpenSSL functions used on libcurl's TLS context are taken from the
// OpenSSL that libcurl itself loaded, so that the certificates added there are
// that library's own objects (the executable may carry its own OpenSSL for
// other work).
struct CurlApi {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    // The OpenSSL entries are used only to read extra certificate authorities and add them to
    // libcurl's TLS context.
    decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
    decltype(&::X509_STORE_add_cert) x509_store_add_cert = nullptr;
    decltype(&::X509_free) x509_free = nullptr;
    decltype(&::PEM_read_bio_X509) pem_read_bio_x509 = nullptr;
    decltype(&::BIO_new_file) bio_new_file = nullptr;
    decltype(&::BIO_free) bio_free = nullptr;
    decltype(&::ERR_peek_last_error) err_peek_last_error = nullptr;
    decltype(&::ERR_clear_error) err_clear_error = nullptr;
};

// Opens the first of the two sonames that loads, binds each function and then runs
// curl_global_init; any failure makes the whole library unavailable, with the reason as text.
std::expected<CurlApi, std::string> load_curl() {
    auto library = shared_library::SharedLibrary::open({"libcurl.so.4", "libcurl.so"});
    HALVIX_TRY(library);
    CurlApi api;
    std::string error;
    library->bind(api.global_init, "curl_global_init", error);
    library->bind(api.easy_init, "curl_easy_init", error);
    library->bind(api.easy_setopt, "curl_easy_setopt", error);
    library->bind(api.easy_perform, "curl_easy_perform", error);
    library->bind(api.easy_getinfo, "curl_easy_getinfo", error);
    library->bind(api.easy_strerror, "curl_easy_strerror", error);
    library->bind(api.easy_cleanup, "curl_easy_cleanup", error);
    library->bind(api.slist_append, "curl_slist_append", error);
    library->bind(api.slist_free_all, "curl_slist_free_all", error);
    // Looked up through libcurl's own dependencies: its libssl and libcrypto.
    library->bind(api.ssl_ctx_get_cert_store, "SSL_CTX_get_cert_store", error);
    library->bind(api.x509_store_add_cert, "X509_STORE_add_cert", error);
    library->bind(api.x509_free, "X509_free", error);
    library->bind(api.pem_read_bio_x509, "PEM_read_bio_X509", error);
    library->bind(api.bio_new_file, "BIO_new_file", error);
    library->bind(api.bio_free, "BIO_free", error);
    library->bind(api.err_peek_last_error, "ERR_peek_last_error", error);
    library->bind(api.err_clear_error, "ERR_clear_error", error);
    // One check after all the binds: any bind that failed has left text in `error`, and the
    // library is refused with that text.
    if (!error.empty()) return std::unexpected(std::move(error));
    // Runs as part of the load, so the library is initialised before any easy handle is made; a
    // failure here is kept as the reason in place of the API.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("curl_global_init failed"));
    return api;
}

// loaded_curl() hands out this holder's stored result by reference, so every caller sees the same
// CurlApi or the same error text.
shared_library::Loaded<CurlApi> g_curl(load_curl);

// The loaded and initialised library, or why it is not available.
const std::expected<CurlApi, std::string>& loaded_curl() { return g_curl.load(); }

// Only called once loaded_curl() has succeeded.
const CurlApi& curl_api() { return *loaded_curl(); }

// Set once by end_transfers(): no transfer goes on from then on.
std::atomic<bool> g_transfers_ended{false};

// libcurl's progress callback: non-zero stops the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* /*user*/, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
    // libcurl calls this repeatedly during a transfer, because send() clears CURLOPT_NOPROGRESS,
    // so end_transfers() also stops transfers already running, not only new ones.
    return g_transfers_ended.load() ? 1 : 0;
}

std::mutex g_default_options_mutex;
ClientOptions g_default_options;  // guarded by g_default_options_mutex

// The deleters run only after loaded_curl() has succeeded.
struct EasyDeleter {
    // Goes through curl_api() because these objects come from the dynamically loaded libcurl and
    // its OpenSSL, not from any library linked into the executable.
    void operator()(CURL* handle) const { curl_api().easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_api().slist_free_all(list); }
};
struct X509Deleter {
    void operator()(X509* cert) const { curl_api().x509_free(cert); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { curl_api().bio_free(bio); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
    // Copied from the request; on_body refuses any chunk that would take `received` past it.
    std::size_t max_reply_bytes = kDefaultMaxReplyBytes;
    // Set by on_body when the cap is hit, so that send() can tell a size refusal from other write
    // errors.
    bool over_cap = false;
    // Set by the first status line; together with libcurl's recorded status it decides
    // Error::reply_started.
    bool status_line_seen = false;
    std::vector<Header> headers;
    std::string body;
    // Read from options.extra_ca_file before the handle is made; on_ssl_context adds them to the
    // TLS context.
    std::vector<X509Ptr> extra_certificates;
    // Streaming receiver (none: the body is kept in `body`).
    const BodySink* sink = nullptr;
    // The status of the latest reply head as parsed by on_header; it stays 0 until a status line
    // with three digits comes.
    std::uint16_t head_status = 0;
    // Keeps the head from reaching the sink twice, whether it goes out at the end of the headers,
    // with the first body chunk or after perform.
    bool head_delivered = false;
    // Tells send() that a 0 returned from a callback came from the sink and not from the cap.
    bool stopped_by_sink = false;
    // Body bytes counted against max_reply_bytes, both when the body is kept and when it is
    // streamed.
    std::size_t received = 0;
};

// Hands the final reply head to the sink once; false when the sink stops the transfer.
bool deliver_head(Transfer& transfer) {
    if (transfer.head_delivered) {
        return true;
    }
    // Marked before the call, so that a sink which refuses is not asked again by later callbacks;
    // callers reach this only with `sink` set.
    transfer.head_delivered = true;
    // The sink gets a Headers copy of what on_header collected for the final head; an empty
    // on_head accepts every head.
    if (transfer.sink->on_head && !transfer.sink->on_head(transfer.head_status, Headers(transfer.headers))) {
        transfer.stopped_by_sink = true;
        return false;
    }
    return true;
}

// libcurl's write callback: returning anything other than n makes libcurl fail the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Written as a subtraction so that received plus n cannot overflow, and `received` never
    // passes the cap, so the difference never wraps. With a cap of 100 and 90 bytes received, a
    // 20-byte chunk is refused and none of it is kept.
    if (n > transfer->max_reply_bytes - transfer->received) {
        transfer->over_cap = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    transfer->received += n;
    // Without a sink the whole body is gathered here for the Response.
    if (transfer->sink == nullptr) {
        transfer->body.append(data, n);
        return n;
    }
    // Usually the head went out at the blank line that ended it; this covers a head whose status
    // on_header could not parse, which that check passes over.
    if (!deliver_head(*transfer)) {
        return 0;
    }
    if (transfer->sink->on_chunk && !transfer->sink->on_chunk(std::string_view(data, n))) {
        transfer->stopped_by_sink = true;
        return 0;
    }
    return n;
}

// libcurl's header callback gets one line per call, status lines and blank lines included, for
// every head of the exchange, interim and final.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new reply head (after an interim 1xx reply) replaces what came before.
        transfer->status_line_seen = true;
        transfer->headers.clear();
        transfer->head_status = 0;
        const auto space = line.find(' ');
        // Needs three characters after the first space; "HTTP/1.1 204 No Content" yields 2*100 +
        // 0*10 + 4 = 204, while a status line without three digits there leaves 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            const auto code = line.substr(space + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                transfer->head_status = static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
            }
        }
        return n;
    }
    if (line.empty() || line == "\r\n" || line == "\n") {
        // The end of a head: a final one (not 1xx) goes to a streaming receiver.
        if (transfer->sink != nullptr && transfer->head_status >= 200 && !deliver_head(*transfer)) {
            return 0;
        }
        return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: continues the previous header's value.
        if (!transfer->headers.empty()) {
            transfer->headers.back().value += ' ';
            transfer->headers.back().value += trim_ows(line);
        }
        return n;
    }
    // A line without a colon is not a header and is dropped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return n;
    }
    // Name and value are trimmed of surrounding blanks, so "X-Id:  42\r\n" is stored as {"X-Id",
    // "42"}; duplicates are kept in order for get_all.
    transfer->headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
}

// libcurl calls this with its OpenSSL SSL_CTX before the handshake; certificates are added to the
// context's existing store, so the authorities already there are still trusted alongside the extra
// ones.
CURLcode on_ssl_context(CURL* /*handle*/, void* ssl_context, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    X509_STORE* store = curl_api().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (store == nullptr) {
        return CURLE_SSL_CERTPROBLEM;
    }
    for (const auto& cert : transfer->extra_certificates) {
        if (curl_api().x509_store_add_cert(store, cert.get()) != 1) {
            // Already present is harmless; anything else is a real problem.
            const unsigned long code = curl_api().err_peek_last_error();
            if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                curl_api().err_clear_error();
                return CURLE_SSL_CERTPROBLEM;
            }
            curl_api().err_clear_error();
        }
    }
    return CURLE_OK;
}

// Reads each PEM certificate in the file, in order, until PEM_read_bio_X509 returns null; each
// certificate is owned by an X509Ptr and freed through libcurl's OpenSSL.
std::expected<std::vector<X509Ptr>, std::string> read_certificates(const std::filesystem::path& file) {
    std::unique_ptr<BIO, BioDeleter> bio(curl_api().bio_new_file(file.c_str(), "r"));
    if (!bio) {
        curl_api().err_clear_error();
        return std::unexpected("cannot read the extra certificate authority file");
    }
    std::vector<X509Ptr> certificates;
    while (X509* cert = curl_api().pem_read_bio_x509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(cert);
    }
    curl_api().err_clear_error();  // the end of the file shows up as an error
    // A file that opens but yields no certificate is an error rather than an empty set, so a file
    // of other text is not taken to add nothing.
    if (certificates.empty()) {
        return std::unexpected("the extra certificate authority file holds no certificate");
    }
    return certificates;
}

// Only the message and reply_started are set here; callers fill in status and timed_out where they
// know them.
Error make_error(std::string message, bool reply_started = false) {
    Error error;
    error.message = std::move(message);
    error.reply_started = reply_started;
    return error;
}

// Each option goes through the loaded easy_setopt and counts as set only on CURLE_OK, so the &&
// chains in send() stop at the first refused option.
template <typename T>
bool set(CURL* handle, CURLoption option, T value) {
    return curl_api().easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
    }
    // Reached only for a value outside the enumerators.
    return "GET";
}

// Appends without replacing, so the same name can occur several times, in the order added.
void Headers::add(std::string name, std::string value) { entries_.push_back({std::move(name), std::move(value)}); }

// The value of the first entry whose name matches without regard to ASCII case.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& entry : entries_) {
        if (ascii_iequal(entry.name, name)) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// Every matching value, in the order the entries were added.
std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& entry : entries_) {
        if (ascii_iequal(entry.name, name)) {
            values.push_back(entry.value);
        }
    }
    return values;
}

// Replaces any earlier body and sets the content type; a Content-Type header set explicitly still
// takes its place in send().
Request& Request::json(const nlohmann::json& value) {
    body = common::json::dump_compact(value);
    content_type = "application/json";
    return *this;
}

// Like json(), but the keys keep the insertion order of the ordered_json, whereas nlohmann::json
// keeps its keys sorted.
Request& Request::json_ordered(const nlohmann::ordered_json& value) {
    body = common::json::dump_compact(value);
    content_type = "application/json";
    return *this;
}

// Joins the pairs as name=value with '&', each side form-encoded by common::encoding; an empty
// list gives an empty body that is still labelled as a form.
Request& Request::form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (!text.empty()) {
            text += '&';
        }
        text += common::encoding::form_urlencode(name);
        text += '=';
        text += common::encoding::form_urlencode(value);
    }
    body = std::move(text);
    content_type = "application/x-www-form-urlencoded";
    return *this;
}

Request& Request::header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
}

// Returns the problem, or nothing when the header may be sent. Names must be non-empty RFC 9110
// tokens. Values refuse bytes below 0x20 (tab, CR and LF included) and DEL, so a value cannot end
// the line and start another header; bytes from 0x80 up pass.
std::optional<std::string> check_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
        return "a request header has a name that is not allowed";
    }
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return fmt::format("the request header {} has a value with a control character", name);
        }
    }
    return std::nullopt;
}

// The flag is set and never cleared: from then on send() refuses at once, and running transfers
// stop at their next progress callback.
void end_transfers() { g_transfers_ended.store(true); }

// Returns a copy, so the caller's options stay fixed even if a ScopedClientOptions ends meanwhile.
ClientOptions default_options() {
    const std::lock_guard lock(g_default_options_mutex);
    return g_default_options;
}

// Swaps in the new defaults and keeps the old ones to restore; nested scopes restore correctly
// only when they end in the reverse order from the one they began in.
ScopedClientOptions::ScopedClientOptions(ClientOptions options) {
    const std::lock_guard lock(g_default_options_mutex);
    previous_ = std::exchange(g_default_options, std::move(options));
}

ScopedClientOptions::~ScopedClientOptions() {
    const std::lock_guard lock(g_default_options_mutex);
    g_default_options = std::move(previous_);
}

// Takes the defaults as they are at the moment of the call.
std::expected<Response, Error> send(const Request& request) { return send(request, default_options()); }

std::expected<Response, Error> send(const Request& request, const ClientOptions& options) {
    // An empty BodySink means the body is kept whole in the Response.
    return send(request, options, BodySink{});
}

std::expected<Response, Error> send(const Request& request, const ClientOptions& options, const BodySink& sink) {
    // libcurl would guess a scheme for a URL without one; only explicit http and https go out.
    const std::string_view url = request.url;
    const bool http_url = (url.size() >= 7 && ascii_iequal(url.substr(0, 7), "http://")) ||
                          (url.size() >= 8 && ascii_iequal(url.substr(0, 8), "https://"));
    if (!http_url) {
        return std::unexpected(make_error("the address is not an http or https URL"));
    }
    // Headers are checked before anything is sent.
    for (const auto& header : request.headers.entries()) {
        if (auto problem = check_header(header.name, header.value)) {
            return std::unexpected(make_error(std::move(*problem)));
        }
    }
    if (request.content_type) {
        if (auto problem = check_header("Content-Type", *request.content_type)) {
            return std::unexpected(make_error(std::move(*problem)));
        }
    }
    // Checked before libcurl is loaded, so no library is loaded once transfers have ended.
    if (g_transfers_ended.load()) {
        return std::unexpected(make_error(std::string(kTransferEnded)));
    }
    // The first send() loads libcurl here; later calls reuse the stored result, failure included.
    if (!loaded_curl()) {
        return std::unexpected(make_error("the HTTP library could not be initialised"));
    }

    Transfer transfer;
    transfer.max_reply_bytes = request.max_reply_bytes;
    // A sink with neither callback counts as none, and the body is kept in memory.
    if (sink.on_head || sink.on_chunk) {
        transfer.sink = &sink;
    }
    // The file is read for each request, so a change to it takes effect on the next send.
    if (options.extra_ca_file) {
        auto certificates = read_certificates(*options.extra_ca_file);
        if (!certificates) {
            return std::unexpected(make_error(std::move(certificates.error())));
        }
        transfer.extra_certificates = std::move(*certificates);
    }

    std::unique_ptr<CURL, EasyDeleter> handle(curl_api().easy_init());
    if (!handle) {
        return std::unexpected(make_error("the HTTP library could not start a transfer"));
    }
    CURL* h = handle.get();

    // Header lines: "Name: value", or "Name;" for an empty value (libcurl's way).
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    // curl_slist_append returns the list's head (a new one only for the first line), or null on
    // failure, in which case the old list stays owned by header_list. Releasing before resetting
    // keeps an unchanged head from being freed.
    auto append_line = [&](const std::string& line) {
        curl_slist* next = curl_api().slist_append(header_list.get(), line.c_str());
        if (next == nullptr) {
            return false;
        }
        (void)header_list.release();
        header_list.reset(next);
        return true;
    };
    // Once an append fails, the && skips the later ones and a single error is reported.
    bool lines_ok = true;
    for (const auto& header : request.headers.entries()) {
        lines_ok = lines_ok && append_line(header.value.empty() ? header.name + ";"
                                                                 : header.name + ": " + header.value);
    }
    const bool has_body_method = request.method != Method::Get;
    // When the request names Content-Type itself, neither its content_type nor the empty label is
    // added.
    if (!request.headers.contains("Content-Type")) {
        if (request.content_type) {
            lines_ok = lines_ok && append_line("Content-Type: " + *request.content_type);
        } else if (has_body_method) {
            // libcurl would otherwise label every POST as a form.
            lines_ok = lines_ok && append_line("Content-Type:");
        }
    }
    // An empty "Expect:" line stops libcurl from sending "Expect: 100-continue" and waiting for
    // the interim reply before the body.
    if (!request.headers.contains("Expect")) {
        lines_ok = lines_ok && append_line("Expect:");
    }
    if (!lines_ok) {
        return std::unexpected(make_error("out of memory while building the request"));
    }

    // libcurl writes a readable message here on failure; the buffer must outlive easy_perform,
    // which it does as a local of send().
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Redirects are not followed, so a 3xx comes back as the Response. Peer and host name are
    // verified, NOSIGNAL keeps libcurl from using signals (which matters with several threads),
    // and proxy CONNECT heads never reach on_header.
    bool ok = set(h, CURLOPT_ERRORBUFFER, error_buffer) && set(h, CURLOPT_URL, request.url.c_str()) &&
              set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
              set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && set(h, CURLOPT_FOLLOWLOCATION, 0L) &&
              set(h, CURLOPT_SSL_VERIFYPEER, 1L) && set(h, CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(h, CURLOPT_HTTPHEADER, header_list.get()) &&
              set(h, CURLOPT_WRITEFUNCTION, &on_body) && set(h, CURLOPT_WRITEDATA, &transfer) &&
              set(h, CURLOPT_HEADERFUNCTION, &on_header) && set(h, CURLOPT_HEADERDATA, &transfer) &&
              set(h, CURLOPT_XFERINFOFUNCTION, &on_progress) && set(h, CURLOPT_NOPROGRESS, 0L);
    // A transfer ended while libcurl's resolver thread still waits for a name
    // server (one that never answers keeps it for up to a few minutes) leaves
    // that thread to finish by itself instead of joining it, so that neither
    // the end nor the request's own time-out waits for the look-up. A libcurl
    // older than 7.87 does not know the option and joins, as it always did.
    (void)set(h, CURLOPT_QUICK_EXIT, 1L);
    // The cap also goes to libcurl, so a reply that announces a larger Content-Length fails before
    // any body arrives; a cap that does not fit curl_off_t is left to on_body alone.
    if (request.max_reply_bytes <= static_cast<std::size_t>(INT64_MAX)) {
        ok = ok && set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
    }
    if (request.timeout) {
        // A time-out of zero or less becomes 1 ms, because 0 would mean no limit to libcurl.
        const auto ms = std::max<std::chrono::milliseconds::rep>(request.timeout->count(), 1);
        ok = ok && set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    switch (request.method) {
        case Method::Get:
            ok = ok && set(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
        case Method::Put: {
            // A POST or PUT without a body sends an empty one of size 0, with a non-null pointer
            // so that libcurl does not turn to a read callback instead.
            static const char kEmpty[] = "";
            const char* data = request.body ? request.body->data() : kEmpty;
            const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
            ok = ok && set(h, CURLOPT_POST, 1L) && set(h, CURLOPT_POSTFIELDSIZE_LARGE, size) &&
                 set(h, CURLOPT_POSTFIELDS, data);
            if (request.method == Method::Put) {
                // PUT goes out as a POST with its verb replaced, so its body is sent from memory
                // the same way.
                ok = ok && set(h, CURLOPT_CUSTOMREQUEST, "PUT");
            }
            break;
        }
    }
    if (request.basic_auth) {
        ok = ok && set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) &&
             set(h, CURLOPT_USERNAME, request.basic_auth->username.c_str()) &&
             set(h, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }
    if (!ok) {
        return std::unexpected(make_error("the HTTP library refused the request settings"));
    }
    // The TLS context callback is installed only when there are extra certificates; a libcurl that
    // does not support it refuses the option, and the request fails here.
    if (!transfer.extra_certificates.empty()) {
        if (!set(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) || !set(h, CURLOPT_SSL_CTX_DATA, &transfer)) {
            return std::unexpected(make_error("the TLS library does not accept extra certificate authorities"));
        }
    }

    // Runs the whole transfer on this thread; the callbacks fill `transfer` meanwhile.
    const CURLcode result = curl_api().easy_perform(h);
    long status = 0;
    // libcurl reports 0 when no status was received.
    curl_api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Either signal counts: the status line that on_header saw, or a code libcurl recorded.
    const bool reply_started = transfer.status_line_seen || status != 0;
    const std::optional<std::uint16_t> known_status =
        status >= 100 && status <= 999 ? std::optional(static_cast<std::uint16_t>(status)) : std::nullopt;

    if (result == CURLE_OK && transfer.sink != nullptr && !transfer.head_delivered && status >= 200) {
        // A reply without body bytes still shows its head to the receiver.
        transfer.head_status = static_cast<std::uint16_t>(status);
        if (!deliver_head(transfer)) {
            Error error = make_error("the transfer was stopped by the receiver", true);
            error.status = static_cast<std::uint16_t>(status);
            return std::unexpected(std::move(error));
        }
    }
    // The order of these checks decides the message: the end of transfers first, then a stop by
    // the sink, then the size cap, then libcurl's own text.
    if (result != CURLE_OK) {
        if (result == CURLE_ABORTED_BY_CALLBACK && g_transfers_ended.load()) {
            Error error = make_error(std::string(kTransferEnded), reply_started);
            error.status = known_status;
            return std::unexpected(std::move(error));
        }
        if (transfer.stopped_by_sink) {
            Error error = make_error("the transfer was stopped by the receiver", true);
            error.status = known_status;
            return std::unexpected(std::move(error));
        }
        // FILESIZE_EXCEEDED comes from the cap given to libcurl, while over_cap comes from
        // on_body's own count.
        if (transfer.over_cap || result == CURLE_FILESIZE_EXCEEDED) {
            Error error = make_error(
                fmt::format("the reply body is larger than the limit of {} bytes", request.max_reply_bytes), true);
            error.status = known_status;
            return std::unexpected(std::move(error));
        }
        // Prefers the error buffer, which gives the detail, over the generic text for the code;
        // trailing line ends are cut off.
        std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_api().easy_strerror(result);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
            detail.pop_back();
        }
        Error error = make_error(std::move(detail), reply_started);
        error.status = known_status;
        if (result == CURLE_OPERATION_TIMEDOUT) {
            error.timed_out = true;
            // Adds the phrase only when libcurl's text lacks it, so the message does not say it
            // twice.
            if (error.message.find("timed out") == std::string::npos) {
                error.message = "operation timed out: " + error.message;
            }
        }
        return std::unexpected(std::move(error));
    }
    // A perform that succeeded without a status from 100 to 999, such as 0, is still an error.
    if (status < 100 || status > 999) {
        return std::unexpected(make_error("the server sent no valid reply status", reply_started));
    }

    Response response;
    response.status = static_cast<std::uint16_t>(status);
    // When the body was streamed, `body` is empty here, because the chunks went to the sink.
    response.headers = Headers(std::move(transfer.headers));
    response.body = std::move(transfer.body);
    return response;
}

// Unknown codes give the number alone: 299 yields "299", while 404 yields "404 Not Found".
std::string status_text(std::uint16_t status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    if (reason == nullptr) {
        return fmt::format("{}", status);
    }
    return fmt::format("{} {}", status, reason);
}

// Lets a caller load libcurl before the first request and learn why it is missing, without sending
// anything.
std::expected<void, std::string> load() {
    const auto& loaded = loaded_curl();
    if (!loaded) return std::unexpected(loaded.error());
    return {};
}

}  // namespace halvix::platform::http
