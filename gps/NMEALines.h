// The GPS reader's line-taking rules: received text in, the $GPRMC sentences it completes out.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace zz {

// Takes the receiver's text apart into lines and keeps its recommended-minimum sentences.
// A sentence is taken at its CR when its line begins with "$GPRMC"; an LF starts a new line;
// a NUL drops the rest of the text pending. Not thread-safe: the reader guards it.
class TNMEALines {
  public:
    // FLines holds at most this many sentences after every pass, the newest last.
    static constexpr std::size_t KMaxLines = 99;
    // Text without a line end beyond this is dropped, and what follows until the next LF too.
    static constexpr std::size_t KMaxPending = 4096;

    // One pass of the reader: appends the bytes read (possibly none), takes every sentence they
    // complete, and trims the list.
    void Feed(std::string_view received);
    // The reader starts over on a new connection: the text pending from the old one is
    // dropped; the sentences kept stay.
    void Restart();

    const std::deque<std::string>& Lines() const { return FLines; }
    // The last sentence taken, without CR and LF; empty until the first one.
    const std::string& LastRMC() const { return FLastRMC; }
    // Received text not taken apart yet: from the current line start on.
    const std::string& Pending() const { return FPending; }
    // Sentences taken since the start, the ones trimmed off the list included.
    std::size_t Taken() const { return FTaken; }

  private:
    // Takes FPending apart, examining it from from on: the text before from was examined by
    // the pass that left it pending.
    void TakeApart(std::size_t from);

    std::string FPending;
    std::deque<std::string> FLines;
    std::string FLastRMC;
    std::size_t FTaken = 0;
    // True from the moment FPending overflowed until the next LF.
    bool FDropping = false;
};

} // namespace zz
