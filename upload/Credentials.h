// The store's credentials, from a file in the AWS shared-credentials format fleet tools use:
//   [default]
//   aws_access_key_id = AKIA...
//   aws_secret_access_key = ...
//   aws_session_token = ...      (temporary credentials only)
// Never from config.ini, which the recorder writes back and others may read.
#pragma once

#include <string>

#include "S3Client.h"

namespace zz {

// Reads profile's keys from path. The file must be a regular file (not a link) of the
// recorder's user or root that nobody else may read or write: else, and when the profile or a
// key is missing, returns false with the reason in error (which never holds the secret).
bool ReadCredentials(const std::string& path, const std::string& profile,
                     TS3Credentials& credentials, std::string& error);

} // namespace zz
