/*
 * Loads one profile's keys from a credentials file in two stages. The file is opened once, and its
 * type, owner, permissions and size are checked on that open descriptor before anything is read.
 * The text is then walked line by line while the current section's name is kept, and only keys
 * under the wanted profile are stored.
 */
#include "Credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/FileHandle.h"

namespace zz {

namespace {

std::string Trim(const std::string& text) {
    // The CR is in the set so that files with CR LF line ends parse alike; text of blanks alone
    // gives an empty string.
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

bool ReadCredentials(const std::string& path, const std::string& profile,
                     TS3Credentials& credentials, std::string& error) {
    credentials = {};
    if (path.empty()) {
        error = "no CredentialsFile is set in [Upload]";
        return false;
    }
    // O_NOFOLLOW refuses a link as the path's last component. O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the type check below then rejects.
    TFileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) {
        error = "the credentials file " + path + " cannot be opened (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the credentials file " + path + " is not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        error = "the credentials file " + path + " belongs to user " + std::to_string(st.st_uid) +
                ", not to the recorder's: nothing is sent until it is the recorder's own";
        return false;
    }
    // The mask takes in writing and executing too: 0640 & 077 is 040 and is refused, while 0600
    // and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        error = "the credentials file " + path + " may be read by others (mode " + mode +
                "): nothing is sent until only the recorder may read it (chmod 600)";
        return false;
    }
    if (st.st_size > 64 * 1024) {
        error = "the credentials file " + path + " is too large to be one";
        return false;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(file.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    // Drops the NULs left at the end when the file shrank after fstat.
    text.resize(done);

    std::string section;
    bool found = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // Needs the empty check above, as front() requires a character. "[profile fleet]" gives
        // "fleet"; a line with "[" but no "]" is handled as a key line.
        if (const std::size_t close = line.find(']'); line.front() == '[' && close != line.npos) {
            // A comment may follow the section's name.
            section = Trim(line.substr(1, close - 1));
            // The config file's form of a profile, "[profile name]", is taken too.
            if (section.starts_with("profile "))
                section = Trim(section.substr(8));
            found = found || section == profile;
            continue;
        }
        if (section != profile)
            continue;
        // Only the first "=" splits, so a value keeps its own, such as the padding of a base64
        // token.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (key == "aws_access_key_id")
            credentials.AccessKey = value;
        else if (key == "aws_secret_access_key")
            credentials.SecretKey = value;
        else if (key == "aws_session_token")
            credentials.SessionToken = value;
    }
    if (!found) {
        error = "the credentials file " + path + " has no [" + profile + "] profile";
        return false;
    }
    // The session token may be missing. A false return here can leave credentials partly filled.
    if (credentials.AccessKey.empty() || credentials.SecretKey.empty()) {
        error = "the credentials file " + path + " lacks aws_access_key_id or " +
                "aws_secret_access_key in [" + profile + "]";
        return false;
    }
    return true;
}

} // namespace zz
