#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/utf8.hpp"
#include "sink/cloud/renew/exchange.hpp"

#include "sink/cloud/handles.hpp"
#include "sink/cloud/tls.hpp"

namespace tarvane_embed::sink::cloud::renew {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;


template <typename Text = std::string>
Text bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return Text(data, static_cast<std::size_t>(std::max(size, 0L)));
}

// An unsigned number with an optional leading "+", as the status code and chunk sizes are read.
template <typename T>
Result<T> parse_unsigned(std::string_view text, int base) {
    // One plus sign is dropped because from_chars does not accept it. A minus sign is refused as
    // an invalid digit, since T is unsigned here, and so is a space.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return err("cannot parse integer from empty string");
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The range case is told apart from bad digits first: "70000" read as a 16-bit status gives
    // the too-large error, while "20x" stops at the x, leaves `end` short of the text's end and
    // gives the invalid-digit error.
    if (ec == std::errc::result_out_of_range) return err("number too large to fit in target type");
    if (ec != std::errc{} || end != text.data() + text.size()) return err("invalid digit found in string");
    return value;
}

// Does no checking of its own: the text must have passed all_digits, and be short enough for an
// int. The callers here pass two or four digits.
int digits_value(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// Empty text does not count as digits. The comparison is with ASCII '0' to '9', so the locale
// plays no part.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Nesting deeper than this is refused as it is read: the answer needs two levels, and a body of
// nothing but brackets must not cost memory in proportion to its length.
constexpr std::size_t max_json_depth = 16;

// Reads the answer's members as the parser meets them, keeping only the five that count; nothing
// else of the document is built.
class RenewJsonReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // An optional that is still empty after parsing means the member was absent, which
    // decode_renew_json reports by name. When a member occurs twice the later one stands.
    std::optional<std::string> cert, not_before, not_after, renew_after;
    std::optional<std::vector<std::string>> ca_chain;
    std::string error;

    bool null() override { return scalar("a null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("a number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    // At depth 1 the string is the value of the top-level member named by key_; at depth 2 inside
    // the chain it is one certificate. Strings elsewhere below the top level are accepted and
    // dropped, while a bare string as the whole document is refused.
    bool string(string_t& value) override {
        if (depth_ == 2 && in_chain_) {
            ca_chain->push_back(std::move(value));
            return true;
        }
        if (depth_ != 1) return depth_ > 1 || fail("expected a JSON object");
        if (key_ == "cert") cert = std::move(value);
        else if (key_ == "not_before") not_before = std::move(value);
        else if (key_ == "not_after") not_after = std::move(value);
        else if (key_ == "renew_after") renew_after = std::move(value);
        else if (key_ == "ca_chain") return fail("field `ca_chain` is not an array");
        return true;
    }
    // The checks run before enter(), so depth_ is still that of the surrounding container. An
    // object under an unknown name is walked through and ignored, up to the depth limit.
    bool start_object(std::size_t) override {
        if (depth_ == 0) return enter();
        if (depth_ == 1 && key_ == "ca_chain") return fail("field `ca_chain` is not an array");
        if (in_chain_ && depth_ == 2) return fail("field `ca_chain` holds a non-string");
        if (depth_ == 1 && known_text(key_)) return fail(fmt::format("field `{}` is not a string", key_));
        return enter();
    }
    bool key(string_t& name) override {
        // Names inside nested objects are not stored. Otherwise {"extra":{"cert":"x"}} would leave
        // "cert" in key_ although that is not the top-level member.
        if (depth_ == 1) key_ = std::move(name);
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("expected a JSON object");
        if (in_chain_ && depth_ == 2) return fail("field `ca_chain` holds a non-string");
        if (depth_ == 1 && known_text(key_)) return fail(fmt::format("field `{}` is not a string", key_));
        if (depth_ == 1 && key_ == "ca_chain") {
            // emplace() starts an empty list, so a repeated ca_chain replaces the earlier one
            // instead of adding to it, and an empty array still counts as present.
            ca_chain.emplace();
            in_chain_ = true;
        }
        return enter();
    }
    bool end_array() override {
        // depth_ still counts the array being closed, so the chain, which sits directly under the
        // top-level object, ends at 2. Containers inside the chain are refused, so no inner array
        // can clear the flag early.
        if (depth_ == 2) in_chain_ = false;
        return leave();
    }
    // Called by the parser for malformed text. Returning false from here or from another callback
    // makes sax_parse return false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail("invalid JSON");
    }

private:
    static bool known_text(std::string_view name) {
        return name == "cert" || name == "not_before" || name == "not_after" || name == "renew_after";
    }
    // Shared by the callbacks for values that are not strings. A null in one of the known members
    // is therefore a type error and not a missing field; under unknown names such values pass.
    bool scalar(const char* what) {
        if (depth_ == 0) return fail("expected a JSON object");
        if (depth_ == 2 && in_chain_) return fail("field `ca_chain` holds a non-string");
        if (depth_ == 1 && known_text(key_)) return fail(fmt::format("field `{}` is not a string", key_));
        if (depth_ == 1 && key_ == "ca_chain") return fail("field `ca_chain` is not an array");
        (void)what;
        return true;
    }
    bool enter() {
        // The count is raised before the test, so 16 open containers are accepted and the 17th
        // stops the parse.
        if (++depth_ > max_json_depth) return fail("JSON nested too deeply");
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    bool fail(std::string why) {
        // The first reason is kept, as it names the cause most closely. The false result is passed
        // straight back to the parser to stop it.
        if (error.empty()) error = std::move(why);
        return false;
    }

    std::size_t depth_ = 0;
    std::string key_;
    bool in_chain_ = false;
};

// Turns the JSON body into a response in two passes: the reader checks shape and types while
// parsing, then the members are checked for presence and the three times converted. server_chain
// stays empty here; post_renew fills it from the connection.
Result<RenewResponse> decode_renew_json(std::string_view body) {
    RenewJsonReader reader;
    bool parsed = false;
    try {
        // The last argument asks for strict parsing: text after the closing brace makes the parse
        // fail, so a complete object followed by other bytes is not accepted.
        parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    if (!parsed) return err(reader.error.empty() ? std::string("invalid JSON") : reader.error);
    RenewResponse response;
    // Missing and malformed times are kept apart: the first names the absent field, the second
    // wraps the date parser's own error under the field name.
    auto instant_member = [&](const char* name, const std::optional<std::string>& text) -> Result<Instant> {
        if (!text) return err(fmt::format("missing field `{}`", name));
        auto instant = parse_rfc3339(*text);
        if (!instant) return err(fmt::format("field `{}`", name), std::move(instant.error()));
        return instant;
    };
    if (!reader.cert) return err("missing field `cert`");
    response.cert = std::move(*reader.cert);
    if (!reader.ca_chain) return err("missing field `ca_chain`");
    response.ca_chain = std::move(*reader.ca_chain);
    auto not_before = instant_member("not_before", reader.not_before);
    if (!not_before) return std::unexpected(std::move(not_before.error()));
    auto not_after = instant_member("not_after", reader.not_after);
    if (!not_after) return std::unexpected(std::move(not_after.error()));
    auto renew_after = instant_member("renew_after", reader.renew_after);
    if (!renew_after) return std::unexpected(std::move(renew_after.error()));
    response.not_before = *not_before;
    response.not_after = *not_after;
    response.renew_after = *renew_after;
    return response;
}

// Labels are limited to 63 characters and the whole name to 253. `label` counts characters since
// the last dot, so a leading dot or "a..b" fails, while one trailing dot, as in "example.com.",
// passes. Underscores are allowed.
bool valid_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '-' || c == '_') || ++label > 63) return false;
    }
    return true;
}

// Races the work against a timer and cancels the loser. A Result holding an error is still a
// normal completion of the work, so it wins the race and is returned unchanged; the timeout text
// is used when the timer finishes first.
template <typename T>
asio::awaitable<Result<T>> with_time_limit(asio::awaitable<Result<T>> work, std::chrono::steady_clock::duration limit,
                                           std::string timeout_text) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
    // Index 0 is the work and index 1 the timer, following the operand order above. Swapping the
    // operands would require swapping this test too.
    if (outcome.index() == 1) co_return err(std::move(timeout_text));
    co_return std::move(std::get<0>(outcome));
}

// What one connection yields: the raw HTTP answer, not yet parsed, and the server's certificates
// in DER.
struct Exchanged {
    std::string answer;
    std::vector<std::string> server_chain;
};

asio::awaitable<Result<Exchanged>> exchange(const config::CloudConfig& cloud, const TlsConfig& tls,
                                              const std::string& csr_pem, const RenewLimits& limits) {
    auto executor = co_await asio::this_coro::executor;
    std::string address = fmt::format("{}:{}", cloud.host, cloud.port);
    auto answer_limit = limits.answer_bytes;

    auto resolved = co_await resolve(limits.names, cloud.host, cloud.port, limits.exchange);
    if (!resolved) co_return err("connect renewal endpoint " + address, std::move(resolved.error()));
    SSL_CTX_up_ref(tls.native());
    asio::ssl::context context(tls.native());
    asio::ssl::stream<tcp::socket> stream(executor, context);
    auto [connect_ec, peer] = co_await asio::async_connect(stream.next_layer(), *resolved,
                                                           asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return err("connect renewal endpoint " + address, Error(connect_ec.message()));

    boost::system::error_code address_ec;
    asio::ip::make_address(cloud.host, address_ec);
    if (address_ec && !valid_dns_name(cloud.host)) co_return err("invalid TLS server name: " + cloud.host);
    if (auto named = set_server_name(stream.native_handle(), cloud.host); !named) {
        co_return err("establish renewal mTLS connection", std::move(named.error()));
    }
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return err("establish renewal mTLS connection", Error(handshake_ec.message()));
    // What the server presented, kept so that a CA chain in its answer can be checked against it.
    std::vector<std::string> server_chain;
    if (STACK_OF(X509)* presented = SSL_get_peer_cert_chain(stream.native_handle()); presented != nullptr) {
        for (int i = 0; i < sk_X509_num(presented); ++i) {
            unsigned char* der = nullptr;
            int size = i2d_X509(sk_X509_value(presented, i), &der);
            if (size <= 0) co_return err("establish renewal mTLS connection", Error(last_openssl_error()));
            server_chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
            OPENSSL_free(der);
        }
    }

    auto body = renew_request_body(csr_pem);
    if (!body) co_return err("encode renewal request", std::move(body.error()));
    std::string head = renew_request_head(cloud, body->size());
    auto [head_ec, head_sent] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (head_ec) co_return err("write renewal request headers", Error(head_ec.message()));
    auto [body_ec, body_sent] = co_await asio::async_write(stream, asio::buffer(*body), asio::as_tuple(asio::use_awaitable));
    if (body_ec) co_return err("write renewal request body", Error(body_ec.message()));
    // Writes go straight to the socket: there is nothing buffered left to flush.

    std::string answer;
    char buffer[16 * 1024];
    for (;;) {
        auto [read_ec, got] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        answer.append(buffer, got);
        if (answer.size() > answer_limit) {
            co_return err("read renewal response", Error(fmt::format("answer larger than {} bytes", answer_limit)));
        }
        // A server that closes without a TLS close_notify ends the answer the same way: a cut
        // body cannot pass the parser (no terminating chunk, incomplete JSON).
        if (read_ec == asio::error::eof || read_ec == asio::ssl::error::stream_truncated) break;
        if (read_ec) co_return err("read renewal response", Error(read_ec.message()));
    }
    co_return Exchanged{std::move(answer), std::move(server_chain)};
}

}  // namespace

std::string format_instant(Instant instant) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
    // microsecond before the epoch becomes 1969-12-31T23:59:59.999999Z, whereas truncation would
    // give day zero and a negative time.
    auto day = floor<days>(instant);
    year_month_day date{day};
    hh_mm_ss<microseconds> time{instant - day};
    auto out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                           time.minutes().count(), time.seconds().count());
    // Whole seconds get no fraction. Otherwise six digits are written with leading zeros, so 5000
    // microseconds appear as ".005000".
    if (auto us = time.subseconds().count(); us != 0) out += fmt::format(".{:06}", us);
    out += 'Z';
    return out;
}

// The fixed 19 characters up to the seconds are checked by position, then the remainder is read as
// an optional fraction and a required zone. The size test of 20 allows for at least a "Z" and
// makes the indexing that follows valid.
Result<Instant> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    auto bad = [&] { return err(fmt::format("invalid RFC 3339 date-time: {}", text)); };
    // YYYY-MM-DD?HH:MM:SS
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return bad();
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return bad();
    for (std::size_t at : {0u, 5u, 8u, 11u, 14u, 17u}) {
        if (!all_digits(text.substr(at, at == 0 ? 4 : 2))) return bad();
    }
    year_month_day date{year(digits_value(text.substr(0, 4))), month(static_cast<unsigned>(digits_value(text.substr(5, 2)))),
                        day(static_cast<unsigned>(digits_value(text.substr(8, 2))))};
    int hour = digits_value(text.substr(11, 2)), minute = digits_value(text.substr(14, 2));
    // Digits alone do not make a date: date.ok() refuses values such as 30 February or month 13,
    // taking leap years into account.
    int second = digits_value(text.substr(17, 2));
    // A leap second (:60) is read as the last second of its minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
    second = std::min(second, 59);
    std::string_view rest = text.substr(19);
    microseconds fraction{0};
    if (rest.starts_with('.')) {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        // A dot needs at least one digit after it, so "12:00:00.Z" is refused.
        if (n == 1) return bad();
        auto digits = rest.substr(1, n - 1);
        std::int64_t us = 0;
        // Six places are read whatever the length: missing ones count as zero and later ones are
        // ignored. Thus ".5" gives 500000 and ".1234567" gives 123456.
        for (std::size_t i = 0; i < 6; ++i) us = us * 10 + (i < digits.size() ? digits[i] - '0' : 0);
        fraction = microseconds(us);
        rest.remove_prefix(n);
    }
    minutes offset{0};
    // The remainder must match in full, so text after the zone is refused. For "Z" the offset
    // simply stays zero.
    if (rest == "Z" || rest == "z") {
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && all_digits(rest.substr(1, 2)) &&
               all_digits(rest.substr(4, 2))) {
        int h = digits_value(rest.substr(1, 2)), m = digits_value(rest.substr(4, 2));
        if (h > 23 || m > 59) return bad();
        offset = minutes(h * 60 + m) * (rest[0] == '-' ? -1 : 1);
    } else {
        return bad();
    }
    // The offset is subtracted because local time is UTC plus offset: 2024-01-01T01:30:00+02:00
    // becomes 2023-12-31T23:30:00Z, and a negative offset moves the time forward.
    return Instant(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) + fraction - offset;
}

Result<GeneratedCsr> generate_csr(const Uuid& device_id) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return err("generate keypair", Error(last_openssl_error()));

    RequestPtr request(X509_REQ_new());
    if (!request || X509_REQ_set_version(request.get(), 0) != 1) {
        return err("create CSR params", Error(last_openssl_error()));
    }
    std::string cn = device_id.to_string();
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
        return err("create CSR params", Error(last_openssl_error()));
    }
    if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0 || i2d_X509_REQ(request.get(), nullptr) <= 0) {
        return err("serialise CSR", Error(last_openssl_error()));
    }
    BioPtr request_bio(BIO_new(BIO_s_mem()));
    if (!request_bio || PEM_write_bio_X509_REQ(request_bio.get(), request.get()) != 1) {
        return err("encode CSR PEM", Error(last_openssl_error()));
    }
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return err("encode CSR PEM", Error(last_openssl_error()));
    }
    return GeneratedCsr{bio_text(request_bio.get()), bio_text<SecretText>(key_bio.get())};
}

// Appends chunk after chunk until the zero-size one; running out of input before that is an error,
// and no partial body is returned. For "4\r\nWiki\r\n0\r\n\r\n" the size line ends at 1, data runs
// from 3 to 7, the next size line starts at 9 and reads 0, and the result is "Wiki".
Result<std::string> decode_chunked(std::string_view body) {
    std::string out;
    std::size_t p = 0;
    for (;;) {
        // p never passes the end of the body, since the length test below leaves room for the CRLF
        // that p steps over. The subtraction therefore cannot wrap around.
        if (body.size() - p < 2) return err("chunk missing size line");
        auto line_end = body.find("\r\n", p);
        if (line_end == std::string_view::npos) return err("chunk missing size line");
        std::string_view line = body.substr(p, line_end - p);
        if (!is_valid_utf8(line)) return err("decode chunk size line", Error("invalid utf-8 sequence"));
        // A chunk extension after ";" is dropped before the size is read, so "1a;name=x" means 26
        // bytes.
        line = trim_ascii_space(line.substr(0, line.find(';')));
        auto size = parse_unsigned<std::size_t>(line, 16);
        if (!size) return err("parse chunk size", std::move(size.error()));
        if (*size == 0) return out;
        std::size_t start = line_end + 2;
        // The declared size may be as large as size_t can hold. Testing before adding keeps `end`
        // from wrapping to a small value that would pass the length test.
        if (*size > std::numeric_limits<std::size_t>::max() - start) return err("chunk size overflow");
        std::size_t end = start + *size;
        if (end > body.size() || body.size() - end < 2) return err("chunk shorter than declared size");
        out.append(body.substr(start, *size));
        if (body.substr(end, 2) != "\r\n") return err("chunk missing trailing CRLF");
        p = end + 2;
    }
}

// The body is unchunked before the status is looked at, so an error answer can be quoted in
// readable form. It also means that a broken chunked body is reported as such, whatever the status
// was.
Result<RenewResponse> parse_renew_response(std::string_view bytes) {
    auto head_end = bytes.find("\r\n\r\n");
    if (bytes.size() < 4 || head_end == std::string_view::npos) {
        return err("renewal response missing HTTP header terminator");
    }
    std::string_view head = bytes.substr(0, head_end);
    if (!is_valid_utf8(head)) return err("decode renewal headers", Error("invalid utf-8 sequence"));

    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        auto next = head.find("\r\n", at);
        // Takes the text up to the next CRLF, or the remainder for the last line, which has none
        // because head stops before the blank line.
        lines.push_back(head.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + 2;
    }
    if (lines.empty()) return err("renewal response missing status line");
    std::string_view status_line = lines.front();
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < status_line.size();) {
        while (at < status_line.size() && is_ascii_space(status_line[at])) ++at;
        std::size_t start = at;
        while (at < status_line.size() && !is_ascii_space(status_line[at])) ++at;
        if (at > start) words.push_back(status_line.substr(start, at - start));
    }
    if (words.size() < 2) return err(fmt::format("renewal response malformed status line: {}", status_line));
    // The second word is the status code: "HTTP/1.1 200 OK" gives 200. The protocol word and the
    // reason phrase are not examined, and the phrase may be absent.
    auto status = parse_unsigned<std::uint16_t>(words[1], 10);
    if (!status) return err("parse renewal response status", std::move(status.error()));

    bool chunked = false;
    // Starts at 1 to pass over the status line. Lines without a colon are skipped, and one
    // matching header is enough even if others follow.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = lines[i].substr(0, colon);
        std::string value(lines[i].substr(colon + 1));
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        constexpr std::string_view transfer_encoding = "transfer-encoding";
        // Header names are case-insensitive, so the received name is lowered character by
        // character against the lower-case constant. Equal lengths are checked first, as
        // std::equal reads as many characters from the constant as the name has.
        bool name_matches = name.size() == transfer_encoding.size() &&
                            std::equal(name.begin(), name.end(), transfer_encoding.begin(), [](char a, char b) {
                                return std::tolower(static_cast<unsigned char>(a)) == b;
                            });
        if (name_matches && value.find("chunked") != std::string::npos) chunked = true;
    }

    std::string body(bytes.substr(head_end + 4));
    if (chunked) {
        auto decoded = decode_chunked(body);
        if (!decoded) return err("decode chunked renewal response", std::move(decoded.error()));
        body = std::move(*decoded);
    }
    // Other success codes such as 201 also end as errors. The body in the error text is passed
    // through to_valid_utf8 because it may hold arbitrary bytes.
    if (*status == 200) {
        auto response = decode_renew_json(body);
        if (!response) return err("decode renewal response JSON", std::move(response.error()));
        return response;
    }
    return err(fmt::format("renewal endpoint returned HTTP {}: {}", *status, to_valid_utf8(body)));
}

// body_length must be the exact byte count of the body sent next. The port is left out of Host
// when it is 443, the HTTPS default; port 8443 would give "name:8443".
std::string renew_request_head(const config::CloudConfig& cloud, std::size_t body_length) {
    std::string host = cloud.port == 443 ? cloud.host : fmt::format("{}:{}", cloud.host, cloud.port);
    return fmt::format(
        "POST /devices/renew HTTP/1.1\r\n"
        "Host: {}\r\n"
        "User-Agent: tarvane-embed/0.1.0\r\n"
        "Content-Type: application/json\r\n"
        "Accept: application/json\r\n"
        "Content-Length: {}\r\n"
        "Connection: close\r\n"
        "\r\n",
        host, body_length);
}

Result<std::string> renew_request_body(std::string_view csr_pem) {
    try {
        // dump() escapes the PEM's line breaks, so the text stays one JSON string. It throws when
        // the text is not valid UTF-8, and the handler turns that into an error.
        return nlohmann::json{{"csr", std::string(csr_pem)}}.dump();
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
}

asio::awaitable<Result<RenewResponse>> post_renew(const config::CloudConfig& cloud, const TlsConfig& tls,
                                                  std::string csr_pem, RenewLimits limits) {
    auto work = exchange(cloud, tls, csr_pem, limits);
    auto timeout_text = fmt::format("renewal exchange took longer than {:g} s",
                                    std::chrono::duration<double>(limits.exchange).count());
    auto limited = with_time_limit(std::move(work), limits.exchange, std::move(timeout_text));
    auto exchanged = co_await std::move(limited);
    if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
    auto response = parse_renew_response(exchanged->answer);
    if (response) response->server_chain = std::move(exchanged->server_chain);
    co_return response;
}

}  // namespace tarvane_embed::sink::cloud::renew
