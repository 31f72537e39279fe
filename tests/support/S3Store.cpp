/*
 * Runs an S3 store for one test through the s3store.sh script and reaches it with s3cmd. The
 * constructor looks for the script and programs, starts the store on a fresh temporary directory,
 * takes the endpoint and keys from the name=value lines the script prints, and writes them into a
 * configuration file. MakeBucket, Keys and Get all go through S3cmd(), which needs that file. A
 * check that fails leaves its reason in FMissing and ends the constructor early, so a test has to
 * ask Missing() before it uses the rest.
 */
#include "S3Store.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "Command.h"
#include "FakeCapture.h"
#include "GpsPeers.h"

namespace zz::test {

TS3Store::TS3Store() {
    FScript = std::string(ZZ_SOURCE_DIR) + "/../shared/s3store/s3store.sh";
    if (!std::filesystem::exists(FScript)) {
        FMissing = "no S3 store: ../shared/s3store is not beside the repository";
        return;
    }
    for (const char* program : {"radosgw", "ceph-mon", "ceph-osd", "s3cmd"})
        if (FindProgram(program).empty()) {
            FMissing = std::string(program) + " is not installed (scripts/setup.sh installs it)";
            return;
        }
    // The store takes short paths of plain characters only.
    char dir[] = "/tmp/zzs3.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so dir has to be a writable array.
    if (::mkdtemp(dir) == nullptr) {
        FMissing = "no directory for the store";
        return;
    }
    // Set before the start is tried: the destructor does nothing while FDir is empty, but must
    // stop and clear up after a start that failed halfway.
    FDir = dir;
    std::string output;
    if (RunCommand("bash " + Quoted(FScript) + " start " + Quoted(FDir) + " 2>" +
                       Quoted(FDir + ".log"),
                   output) != 0) {
        FMissing = "the S3 store did not start: " + output + ReadText(FDir + ".log");
        return;
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Split at the first equals sign only, so a value may hold more of them: NAME=a=b gives
        // a=b.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == "S3_ENDPOINT")
            FEndpoint = value;
        else if (name == "S3_ACCESS_KEY")
            FAccessKey = value;
        else if (name == "S3_SECRET_KEY")
            FSecretKey = value;
        else if (name == "S3_REGION")
            FRegion = value;
    }
    // The search runs from the end because the scheme has a colon of its own. The host taken below
    // keeps its port, which s3cmd needs.
    const std::size_t colon = FEndpoint.rfind(':');
    if (colon == std::string::npos) {
        FMissing = "the S3 store said no endpoint: " + output;
        return;
    }
    FPort = static_cast<uint16_t>(std::atoi(FEndpoint.c_str() + colon + 1));
    const std::string host = FEndpoint.substr(FEndpoint.find("://") + 3);
    FConfig = FDir + ".s3cfg";
    WriteText(FConfig,
              "[default]\naccess_key = " + FAccessKey + "\nsecret_key = " + FSecretKey +
                  "\nhost_base = " + host + "\nhost_bucket = " + host +
                  "\nuse_https = False\nsignature_v2 = False\nbucket_location = " + FRegion + "\n");
}

TS3Store::~TS3Store() {
    if (FDir.empty())
        return;
    std::string output;
    RunCommand("bash " + Quoted(FScript) + " stop " + Quoted(FDir) + " >/dev/null 2>&1", output);
    // With an error_code these calls do not throw when a file is absent, and an exception must not
    // leave a destructor.
    std::error_code ignored;
    std::filesystem::remove(FDir + ".log", ignored);
    std::filesystem::remove(FDir + ".s3cfg", ignored);
    std::filesystem::remove_all(FDir, ignored);
}

int TS3Store::S3cmd(const std::string& arguments, std::string& output) const {
    // arguments goes into the command line as it stands, so that it can hold several words;
    // callers quote their own parts, as Keys and Get do.
    return RunCommand("s3cmd -c " + Quoted(FConfig) + " " + arguments, output);
}

bool TS3Store::MakeBucket(const std::string& bucket) const {
    std::string output;
    return S3cmd("mb s3://" + bucket, output) == 0;
}

std::vector<std::string> TS3Store::Keys(const std::string& bucket,
                                        const std::string& prefix) const {
    std::string output;
    std::vector<std::string> keys;
    // A listing that fails and a prefix without keys both give an empty list.
    if (S3cmd("ls -r " + Quoted("s3://" + bucket + "/" + prefix), output) != 0)
        return keys;
    const std::string start = "s3://" + bucket + "/";
    std::istringstream lines(output);
    // The key is whatever follows the bucket's address, so columns before it are dropped and
    // spaces inside a key survive.
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t at = line.find(start); at != std::string::npos)
            keys.push_back(line.substr(at + start.size()));
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<uint8_t> TS3Store::Get(const std::string& bucket, const std::string& key) const {
    // One scratch file serves every Get of this store, so two at once would overwrite each other's
    // bytes.
    const std::string file = FDir + ".get";
    std::string output;
    if (S3cmd("get --force " + Quoted("s3://" + bucket + "/" + key) + " " + Quoted(file), output) !=
        0)
        return {};
    std::vector<uint8_t> bytes = ReadBytes(file);
    std::filesystem::remove(file);
    return bytes;
}

} // namespace zz::test
