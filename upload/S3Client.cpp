/*
 * Sends requests to an S3-compatible store through libcurl, one blocking request at a time on each
 * client. The public request methods only shape the query, body and headers; Perform signs and
 * sends them on the client's reused handles and turns the outcome into a TS3Reply. During a
 * transfer libcurl calls back into the free functions here, which share one TTransfer in Perform's
 * frame. A multipart upload runs through CreateMultipart, PutPart for the parts, then Complete or
 * Abort, the later calls carrying the same key and the upload id.
 */
#include "S3Client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zz {

namespace {

// Bound on how much of an answer's body is kept in memory; WriteBody discards the rest.
constexpr std::size_t KMaxBody = 64 * 1024;

void InitCurlOnce() {
    // Not thread-safe in this libcurl: done once, before any handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 15];
    }
    return text;
}

// Appends to out rather than replacing it, which MultipartETag uses to join several digests. For
// "a3" value goes from 10 to 160 by the shift, then to 163. On false, out keeps the pairs decoded
// before the bad one.
bool HexToBytes(const std::string& hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                return false;
        }
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

// Sized for the largest digest first, then cut to what was written: 16 bytes for MD5, 32 for
// SHA-256. A failed digest gives an empty vector.
std::vector<unsigned char> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr) != 1)
        size = 0;
    digest.resize(size);
    return digest;
}

std::string Base64(const std::vector<unsigned char>& data) {
    // The extra byte is for the NUL that EVP_EncodeBlock writes but leaves out of its result. A
    // 16-byte MD5 takes 4 * 6 + 1 = 25 bytes here and is cut to 24 below.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                     static_cast<int>(data.size()));
    text.resize(size > 0 ? std::size_t(size) : 0);
    return text;
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    return text.substr(start);
}

// What the callbacks share during one transfer. It owns nothing: the reply, the body's bytes and
// the cancel function must outlive the transfer.
struct TTransfer {
    TS3Reply* Reply;
    std::span<const uint8_t> Body;
    std::size_t Sent = 0;
    const std::function<bool()>* Cancelled;
};

// Hands out the next piece of the body, with Sent as the position. Once everything is sent n is 0,
// which tells libcurl that the upload's data has ended.
std::size_t ReadBody(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* transfer = static_cast<TTransfer*>(data);
    const std::size_t n = std::min(size * count, transfer->Body.size() - transfer->Sent);
    std::memcpy(buffer, transfer->Body.data() + transfer->Sent, n);
    transfer->Sent += n;
    return n;
}

std::size_t WriteBody(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* transfer = static_cast<TTransfer*>(data);
    const std::size_t n = size * count;
    std::string& body = transfer->Reply->Body;
    // Takes only what still fits: with 65000 bytes held and 1000 arriving, 536 are appended. The
    // inner min keeps the subtraction from wrapping below zero. The full n is still returned,
    // because libcurl fails a transfer whose callback reports fewer bytes than it was given.
    body.append(buffer, std::min(n, KMaxBody - std::min(KMaxBody, body.size())));
    return n;
}

// Called once for each header line, including the status line, which has no colon and is passed
// over. The buffer has no terminating NUL, hence the copy by length. Names are lowered because
// HTTP ignores their case, and a header that comes twice keeps its later value.
std::size_t TakeHeader(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* transfer = static_cast<TTransfer*>(data);
    const std::size_t n = size * count;
    const std::string line(buffer, n);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return n;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    std::string value = Trim(line.substr(colon + 1));
    if (name == "etag") {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Kept without its quotes, the form Md5Hex and MultipartETag produce; Complete puts the
        // quotes back.
        transfer->Reply->ETag = value;
    } else if (name == "content-length") {
        transfer->Reply->ContentLength = std::strtoll(value.c_str(), nullptr, 10);
    } else if (name == "x-amz-server-side-encryption") {
        // Not set for every kind of encryption: AES256 gives false, any other value, such as
        // aws:kms, gives true.
        transfer->Reply->Encrypted = value != "AES256";
    }
    return n;
}

// A result of 1 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the same code
// Perform sets when its own loop sees the cancellation.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<TTransfer*>(data);
    return transfer->Cancelled && *transfer->Cancelled && (*transfer->Cancelled)() ? 1 : 0;
}

} // namespace

// Without an answer this is the transport error; otherwise the status with the store's code if
// there is one, as in "404 NoSuchKey".
std::string TS3Reply::Text() const {
    if (!Answered)
        return Error;
    std::string text = std::to_string(Status);
    if (!Code.empty())
        text += " " + Code;
    return text;
}

std::string Md5Hex(std::span<const uint8_t> data) {
    const std::vector<unsigned char> digest = Digest(EVP_md5(), data);
    return Hex(digest.data(), digest.size());
}

// Hashes the raw bytes of the parts' digests, not their hex text, and appends the number of parts:
// three parts give the MD5 of 48 bytes followed by "-3". The digests must be in part order. One
// that is not 32 hex digits makes the result empty.
std::string MultipartETag(const std::vector<std::string>& partMd5s) {
    std::vector<unsigned char> joined;
    for (const std::string& md5 : partMd5s)
        if (md5.size() != 32 || !HexToBytes(md5, joined))
            return {};
    return Md5Hex(joined) + "-" + std::to_string(partMd5s.size());
}

std::string EncodeKey(const std::string& key) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Unsigned, so that a byte above 127 shifts to an index from 8 to 15 instead of a negative
    // one. A space becomes "%20"; "/" stays, as it separates the parts of a key.
    for (const unsigned char c : key) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            text += char(c);
        } else {
            text += '%';
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text;
}

// A plain text search, not an XML parser: it finds the first element written without attributes
// and returns its content with entities left as they are. A missing element and an empty one both
// give an empty string.
std::string XmlValue(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t start = xml.find(open);
    if (start == std::string::npos)
        return {};
    const std::size_t end = xml.find("</" + name + ">", start + open.size());
    if (end == std::string::npos)
        return {};
    return xml.substr(start + open.size(), end - start - open.size());
}

TS3Client::TS3Client(TS3Target target, TS3Credentials credentials, TS3Limits limits,
                     std::function<bool()> cancelled)
    : FTarget(std::move(target)), FCredentials(std::move(credentials)), FLimits(limits),
      FCancelled(std::move(cancelled)) {
    // Must come before the handles are made below.
    InitCurlOnce();
    // Url adds its own "/", so a slash left here would be doubled in the address.
    while (FTarget.Endpoint.ends_with("/"))
        FTarget.Endpoint.pop_back();
    FCurl = curl_easy_init();
    FMulti = curl_multi_init();
}

TS3Client::~TS3Client() {
    if (FCurl)
        curl_easy_cleanup(static_cast<CURL*>(FCurl));
    if (FMulti)
        curl_multi_cleanup(static_cast<CURLM*>(FMulti));
}

// Meant for a thread other than the one inside Perform: curl_multi_wakeup may be called while that
// one polls. It only ends the wait; the request stops only if the cancel function then returns
// true, so that condition has to be set first. A wakeup sent between polls makes the next one
// return at once.
void TS3Client::Interrupt() {
    if (FMulti)
        curl_multi_wakeup(static_cast<CURLM*>(FMulti));
}

std::string TS3Client::Name(const std::string& key) const {
    return "s3://" + FTarget.Bucket + "/" + key;
}

std::string TS3Client::Url(const std::string& key) const {
    if (!FTarget.VirtualHost)
        return FTarget.Endpoint + "/" + FTarget.Bucket + "/" + EncodeKey(key);
    // scheme://host[:port]/... -> scheme://bucket.host[:port]/...
    const std::size_t scheme = FTarget.Endpoint.find("://");
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    return FTarget.Endpoint.substr(0, host) + FTarget.Bucket + "." + FTarget.Endpoint.substr(host) +
           "/" + EncodeKey(key);
}

TS3Reply TS3Client::Head(const std::string& key) {
    return Perform(TMethod::HEAD, key, "", {}, {});
}

TS3Reply TS3Client::Put(const std::string& key, std::span<const uint8_t> body,
                        const std::string& contentType) {
    return Perform(TMethod::PUT, key, "", body, {"Content-Type: " + contentType});
}

TS3Reply TS3Client::CreateMultipart(const std::string& key, const std::string& contentType) {
    // A sub-resource without a value is written with "=": the gateways sign it so.
    return Perform(TMethod::POST, key, "uploads=", {}, {"Content-Type: " + contentType});
}

TS3Reply TS3Client::PutPart(const std::string& key, const std::string& uploadId, int32_t number,
                            std::span<const uint8_t> body) {
    // The query's parameters in alphabetical order, as the signature takes them.
    return Perform(TMethod::PUT, key,
                   "partNumber=" + std::to_string(number) + "&uploadId=" + EncodeKey(uploadId),
                   body, {});
}

// Lists the parts in the order given, which S3 requires to be ascending by number. The body points
// into the local xml, which lasts long enough because Perform returns only when the transfer is
// over.
TS3Reply TS3Client::Complete(const std::string& key, const std::string& uploadId,
                             const std::vector<TS3Part>& parts) {
    std::string xml = "<CompleteMultipartUpload>";
    for (const TS3Part& part : parts)
        xml += "<Part><PartNumber>" + std::to_string(part.Number) + "</PartNumber><ETag>\"" +
               part.ETag + "\"</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    const auto* data = reinterpret_cast<const uint8_t*>(xml.data());
    return Perform(TMethod::POST, key, "uploadId=" + EncodeKey(uploadId), {data, xml.size()},
                   {"Content-Type: application/xml"});
}

TS3Reply TS3Client::Abort(const std::string& key, const std::string& uploadId) {
    return Perform(TMethod::DELETE, key, "uploadId=" + EncodeKey(uploadId), {}, {});
}

// Runs one request to its end, failure or cancellation. The body is not copied, so its bytes must
// stay unchanged until the return. Answered tells the two kinds of outcome apart: false leaves the
// reason in Error, true means the store replied, even with a 404 or 500.
TS3Reply TS3Client::Perform(TMethod method, const std::string& key, const std::string& query,
                            std::span<const uint8_t> body,
                            const std::vector<std::string>& headers) {
    TS3Reply reply;
    CURL* curl = static_cast<CURL*>(FCurl);
    CURLM* multi = static_cast<CURLM*>(FMulti);
    if (curl == nullptr || multi == nullptr) {
        reply.Error = "libcurl could not be set up";
        return reply;
    }
    // Reset keeps the connection: the next request goes on the same one when the store allows.
    curl_easy_reset(curl);
    TTransfer transfer{&reply, body, 0, &FCancelled};
    const std::string url = Url(key) + (query.empty() ? "" : "?" + query);
    // Makes libcurl sign with AWS Signature Version 4 for this region and the service s3, taking
    // the user name and password set below as access key and secret key.
    const std::string sigv4 = "aws:amz:" + FTarget.Region + ":s3";
    char error[CURL_ERROR_SIZE] = {};

    curl_slist* list = nullptr;
    std::vector<std::string> lines = headers;
    // Sent by us: this libcurl signs a payload hash without sending it, and the store would
    // then check another one. The hash of the real body makes the signature cover it.
    lines.push_back("x-amz-content-sha256: " + [&] {
        const auto digest = Digest(EVP_sha256(), body);
        return Hex(digest.data(), digest.size());
    }());
    if (!body.empty())
        lines.push_back("Content-MD5: " + Base64(Digest(EVP_md5(), body)));
    if (!FCredentials.SessionToken.empty())
        lines.push_back("x-amz-security-token: " + FCredentials.SessionToken);
    // Each line is copied by the append, but libcurl uses the list itself, so it is freed only
    // after the transfer.
    for (const std::string& line : lines)
        list = curl_slist_append(list, line.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, FCredentials.AccessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, FCredentials.SecretKey.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(FLimits.ConnectSeconds));
    // Ends a transfer that stays under 1 byte per second for StallSeconds. No limit is set on the
    // total time, so a large upload may be slow as long as it moves.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(FLimits.StallSeconds));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    if (FLimits.MaxSendBytesPerSecond > 0)
        curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE,
                         curl_off_t(FLimits.MaxSendBytesPerSecond));
    if (!FTarget.CAFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, FTarget.CAFile.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, TakeHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Without this libcurl would never call Progress.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    switch (method) {
    case TMethod::HEAD:
        // Makes the request a HEAD, so libcurl does not wait for the body that Content-Length
        // announces.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        break;
    case TMethod::PUT:
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        // With the size known, the body goes out with a Content-Length rather than in chunks.
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size()));
        break;
    case TMethod::POST:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // An empty body needs "" here: with a null pointer libcurl would take the POST data from
        // the read callback. The pointer is not copied, and the size set below lets the data hold
        // NULs.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                         body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        break;
    case TMethod::DELETE:
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }

    // The multi interface, so that Interrupt() ends a wait at once rather than at the
    // library's next progress call (up to a second into a stalled send).
    CURLcode result = CURLE_OK;
    curl_multi_add_handle(multi, curl);
    for (int running = 1; running != 0;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // Tested before the cancellation, so a request that has just finished keeps its own
        // result.
        if (running == 0)
            break;
        if (FCancelled && FCancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Waits for activity on the connection, a wakeup from Interrupt or one second, whichever
        // comes first; then the cancel function is asked again.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Must run before the handle is removed, which discards its messages. A transfer broken off by
    // the loop has no CURLMSG_DONE, so the result set there stands.
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
            result = message->data.result;
    curl_multi_remove_handle(multi, curl);
    curl_slist_free_all(list);
    // The handle must not keep pointers into this call's frame.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (result != CURLE_OK) {
        // The library's text of the code, which stays the same from one try to the next (the
        // detailed one holds times and ports); a certificate's trouble is told in detail.
        reply.Error = curl_easy_strerror(result);
        if ((result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR ||
             result == CURLE_SSL_CACERT_BADFILE) &&
            error[0] != '\0')
            reply.Error += std::string(": ") + error;
        return reply;
    }
    // From here on a refusal by the store shows only in Status and Code, not in Error.
    reply.Answered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
    // An error can come in the body of a 200 (a multipart upload's completion).
    if (reply.Body.find("<Error>") != std::string::npos) {
        reply.Code = XmlValue(reply.Body, "Code");
        if (reply.Code.empty())
            reply.Code = "Error";
    } else if (reply.Status >= 300) {
        // A HEAD answer has no body, so its Code stays empty and Text gives the bare status, such
        // as "404".
        reply.Code = XmlValue(reply.Body, "Code");
    }
    return reply;
}

} // namespace zz
