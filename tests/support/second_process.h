#pragma once
// For the test programs that run as a second process of a test (focus_tool, device_tool): a line
// of output for the test to read, and a sound output that plays nothing.
#include <cstdio>
#include <string>

#include "app/services/sound/audio_output.h"

namespace tavix::testsupport {

inline void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class SilentAudio final : public AudioOutput {
  public:
    void playChime(const std::string&, double, ErrorHandler) override {}
    void playOneShot(const std::string&, double, ErrorHandler) override {}
};

}  // namespace tavix::testsupport
