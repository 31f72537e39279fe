// The files an event folder holds besides its recordings: names, times, GPX track, manifest
// text and checksums.
#pragma once

namespace zz {} // namespace zz
