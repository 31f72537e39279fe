// A real S3 store for the uploader's tests: Ceph's RADOS Gateway on 127.0.0.1, started by
// ../shared/s3store for one test and stopped after it, read back by a real client (s3cmd).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zz::test {

class TS3Store {
  public:
    // Starts a store of its own; Missing() says why there is none (no ../shared, packages not
    // installed, a start that failed).
    TS3Store();
    ~TS3Store();
    TS3Store(const TS3Store&) = delete;
    TS3Store& operator=(const TS3Store&) = delete;

    const std::string& Missing() const { return FMissing; }
    const std::string& Endpoint() const { return FEndpoint; }
    uint16_t Port() const { return FPort; }
    const std::string& AccessKey() const { return FAccessKey; }
    const std::string& SecretKey() const { return FSecretKey; }
    const std::string& Region() const { return FRegion; }

    // s3cmd with this store's configuration: its exit status and what it printed.
    int S3cmd(const std::string& arguments, std::string& output) const;
    bool MakeBucket(const std::string& bucket) const;
    // The keys below prefix ("bucket/prefix"), sorted.
    std::vector<std::string> Keys(const std::string& bucket, const std::string& prefix = "") const;
    // The object's bytes as s3cmd fetches them; empty when it could not.
    std::vector<uint8_t> Get(const std::string& bucket, const std::string& key) const;

  private:
    std::string FDir;
    std::string FScript;
    std::string FMissing;
    std::string FEndpoint;
    uint16_t FPort = 0;
    std::string FAccessKey;
    std::string FSecretKey;
    std::string FRegion;
    std::string FConfig; // s3cmd's
};

} // namespace zz::test
