// What the recorder takes from the GPS reader: its latest $GPRMC sentence.
#pragma once

#include <string>

namespace zz {

// The source of the ".gps" sidecars. Implementations make the check and the copy one step
// that cannot interleave with the reader's update.
class TGPSSource {
  public:
    virtual ~TGPSSource() = default;
    // False until the first sentence has been received; otherwise copies the last one.
    virtual bool LatestSentence(std::string& sentence) const = 0;
};

} // namespace zz
