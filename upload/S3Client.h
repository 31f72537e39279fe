// The few requests of the S3 protocol the uploader makes, over libcurl, signed by libcurl's own
// AWS Signature V4. Every body carries its MD5 (Content-MD5) and its SHA-256
// (x-amz-content-sha256, which the signature covers), so the store refuses a body that changed
// on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zz {

// Where the objects go.
struct TS3Target {
    std::string Endpoint; // "https://s3.eu-central-1.amazonaws.com", "http://depot:7480"
    std::string Bucket;
    std::string Region = "us-east-1";
    bool VirtualHost = true; // bucket.host/key; else host/bucket/key (path style)
    std::string CAFile;      // certificates to verify the store with; empty: the system's
};

// Who sends them. The secret never leaves this structure but into libcurl's signing.
struct TS3Credentials {
    std::string AccessKey;
    std::string SecretKey;
    std::string SessionToken; // temporary credentials; empty: none
};

struct TS3Limits {
    int64_t MaxSendBytesPerSecond = 0; // 0: no cap
    int32_t ConnectSeconds = 15;
    // A transfer that moves nothing for this long is given up (a link that stalls without
    // closing: a mobile link out of coverage).
    int32_t StallSeconds = 60;
};

// What a request came to.
struct TS3Reply {
    bool Answered = false;      // an HTTP answer came; else Error says why not
    long Status = 0;            // its status code
    std::string Error;          // the transfer's error ("Couldn't connect to server", ...)
    std::string Code;           // the store's error code (<Code> of the error body), if any
    std::string ETag;           // without quotes
    int64_t ContentLength = -1; // HEAD: the object's size
    bool Encrypted = false;     // the store encrypts it with keys of its own: the ETag is no MD5
    std::string Body;           // the answer's body, its first 64 KiB

    bool Ok() const { return Answered && Status >= 200 && Status < 300 && Code.empty(); }
    // "503 ServiceUnavailable", "Couldn't connect to server": for a log line.
    std::string Text() const;
};

// One part of a multipart upload as the store acknowledged it.
struct TS3Part {
    int32_t Number = 0;
    std::string ETag;
};

// The MD5 of data as 32 hex digits, and the ETag S3 gives an object made of parts whose MD5s
// are these ("hex-N"); empty when one of them is not an MD5.
std::string Md5Hex(std::span<const uint8_t> data);
std::string MultipartETag(const std::vector<std::string>& partMd5s);
// The key with every byte outside A-Z a-z 0-9 - . _ ~ / written %XX, as a URL path takes it.
std::string EncodeKey(const std::string& key);
// The text of the first <name>...</name> in xml; empty when there is none.
std::string XmlValue(const std::string& xml, const std::string& name);

class TS3Client {
  public:
    // cancelled: asked while a transfer runs; true ends it at once (the recorder stops).
    TS3Client(TS3Target target, TS3Credentials credentials, TS3Limits limits,
              std::function<bool()> cancelled);
    ~TS3Client();
    TS3Client(const TS3Client&) = delete;
    TS3Client& operator=(const TS3Client&) = delete;

    TS3Reply Head(const std::string& key);
    TS3Reply Put(const std::string& key, std::span<const uint8_t> body,
                 const std::string& contentType);
    // The reply's UploadId names the upload.
    TS3Reply CreateMultipart(const std::string& key, const std::string& contentType);
    TS3Reply PutPart(const std::string& key, const std::string& uploadId, int32_t number,
                     std::span<const uint8_t> body);
    TS3Reply Complete(const std::string& key, const std::string& uploadId,
                      const std::vector<TS3Part>& parts);
    TS3Reply Abort(const std::string& key, const std::string& uploadId);

    // From any thread: a request under way asks cancelled() at once (it ends when that says so).
    void Interrupt();

    // "s3://bucket/key", for log lines.
    std::string Name(const std::string& key) const;
    // The URL of key (the endpoint's scheme and host, with the bucket as the addressing wants).
    std::string Url(const std::string& key) const;

  private:
    enum class TMethod { HEAD, PUT, POST, DELETE };
    TS3Reply Perform(TMethod method, const std::string& key, const std::string& query,
                     std::span<const uint8_t> body, const std::vector<std::string>& headers);

    TS3Target FTarget;
    TS3Credentials FCredentials;
    TS3Limits FLimits;
    std::function<bool()> FCancelled;
    void* FCurl = nullptr;  // the easy handle: kept, so that its connection is kept alive
    void* FMulti = nullptr; // the multi handle it runs in, which Interrupt() wakes
};

} // namespace zz
