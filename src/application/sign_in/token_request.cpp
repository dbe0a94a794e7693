#include "application/sign_in/token_request.hpp"

#include <cstddef>

#include "common/encoding.hpp"
#include "infrastructure/secret_memory.hpp"

namespace halvix::application::sign_in::token_request {

namespace http = platform::http;

namespace {

// Wipes every copy of the request's secrets when the call ends, however it ends.
class WipeOnExit {
public:
    WipeOnExit(TokenRequest& request, http::Request& sent) : request_(request), sent_(sent) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
        for (auto& [name, value] : request_.form) infrastructure::wipe(value);
        if (request_.basic_auth) infrastructure::wipe(request_.basic_auth->password);
        if (sent_.body) infrastructure::wipe(*sent_.body);
        if (sent_.basic_auth) infrastructure::wipe(sent_.basic_auth->password);
    }

private:
    TokenRequest& request_;
    http::Request& sent_;
};

// Appends the form-encoded `text`, wiping the encoded copy.
void append_encoded(std::string& body, std::string_view text) {
    std::string encoded = common::encoding::form_urlencode(text);
    body += encoded;
    infrastructure::wipe(encoded);
}

// The form as application/x-www-form-urlencoded text, written into `body`
// whose room is reserved first so that no shorter copy is left behind by a
// reallocation (an encoded byte takes at most three).
void encode_form(const std::vector<std::pair<std::string, std::string>>& form, std::string& body) {
    std::size_t bound = 0;
    for (const auto& [name, value] : form) bound += 3 * (name.size() + value.size()) + 2;
    body.clear();
    body.reserve(bound);
    for (const auto& [name, value] : form) {
        if (!body.empty()) body += '&';
        append_encoded(body, name);
        body += '=';
        append_encoded(body, value);
    }
}

}  // namespace

TokenRequest& TokenRequest::field(std::string_view name, std::string_view value) {
    if (form.size() == form.capacity()) {
        // Grown by copying, so that the values left in the old room can be wiped
        // (a move would leave short values behind there).
        std::vector<std::pair<std::string, std::string>> larger;
        larger.reserve(form.capacity() * 2 + 4);
        for (const auto& [n, v] : form) larger.emplace_back(n, v);
        for (auto& [n, v] : form) infrastructure::wipe(v);
        form.swap(larger);
    }
    form.emplace_back(name, value);
    return *this;
}

std::expected<http::Response, http::Error> post(TokenRequest&& request) {
    http::Request sent;
    const WipeOnExit wipe_on_exit(request, sent);
    sent.method = http::Method::Post;
    sent.url = std::move(request.endpoint);
    sent.timeout = request.timeout;
    sent.header("Accept", "application/json");
    encode_form(request.form, sent.body.emplace());
    sent.content_type = "application/x-www-form-urlencoded";
    if (request.basic_auth) {
        sent.basic_auth.emplace();
        sent.basic_auth->username = request.basic_auth->username;
        sent.basic_auth->password = request.basic_auth->password;
    }
    return http::send(sent);
}

}  // namespace halvix::application::sign_in::token_request
