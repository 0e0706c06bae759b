// The App's audio output against the real Selka test host: the first host
// session starts it, the host's tone decoded by the session lands in its ring
// and plays on SDL's "disk" driver, whose file then holds the tone; the view's
// audio state shows the queued milliseconds, or the problem when the output
// failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "app/audio_state.h"
#include "selka_host_process.h"
#include "support/app_frames.h"
#include "support/disk_audio.h"
#include "vt/base/files.h"
#include "vt/stream_fixtures/opus_tone.h"

namespace vt::app {
namespace {

using client::testing::SelkaHostProcess;
using std::chrono::seconds;
using testing::AppFrames;

// The SDL audio driver for one test, put back afterwards.
struct AudioDriver {
  AudioDriver(const char* driver, const std::string& file) {
    setenv("SDL_AUDIODRIVER", driver, 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  }
  ~AudioDriver() {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("SDL_DISKAUDIOFILE");
  }
};

TEST(SessionAudioPeer, HostToneIsPlayedByTheAppsOutput) {
  const auto dir = std::filesystem::temp_directory_path() / ("vt-app-audio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "out.raw";
  std::optional<std::variant<std::string, uint32_t>> seen_queued;
  {
    AudioDriver driver("disk", file.string());
    SelkaHostProcess host({"--bind", "127.0.0.1", "--video", "still", "--unpaired", "--tone"});
    ASSERT_TRUE(host.running());
    AppFrames f;
    EXPECT_FALSE(audio_state(f.app));  // no output before the first host session
    f.sessions().connect_address(host.endpoint());
    ASSERT_TRUE(f.app.audio_output);
    ASSERT_TRUE(f.until(seconds(60), [&] { return f.app.audio_output->status()->lock()->running; }))
        << f.app.audio_output->status()->lock()->text;
    EXPECT_NE(f.app.audio_output->status()->lock()->text.find("(48000 Hz, 2 ch)"), std::string::npos);
    // About 1.5 s of sound: 75 packets of 20 ms.
    ASSERT_TRUE(f.until(seconds(60), [&] {
      if (auto s = audio_state(f.app); s && std::holds_alternative<uint32_t>(*s) && std::get<uint32_t>(*s) > 0) {
        seen_queued = s;
      }
      auto* h = f.sessions().host();
      return h == nullptr || h->closed_text || f.app.audio_output->queue().pushes->load() >= 75;
    }));
    ASSERT_TRUE(f.sessions().host());
    EXPECT_TRUE(f.sessions().host()->sound_on);
    EXPECT_FALSE(f.sessions().host()->closed_text);
    f.sessions().end_session();
    // What is queued plays out.
    f.until(seconds(60), [&] { return audio_state(f.app) == std::variant<std::string, uint32_t>(uint32_t{0}); });
    f.app.audio_output.reset();  // the output stops and closes its file
  }
  ASSERT_TRUE(seen_queued) << "no queued sound shown";
  EXPECT_LE(std::get<uint32_t>(*seen_queued), 200U);  // the ring keeps at most 200 ms

  auto bytes = base::read_file(file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(bytes);
  const std::vector<float> sound = testing::sounding_left_channel(*bytes);
  ASSERT_GT(sound.size(), 48000U / 2) << "less than half a second of sound";
  EXPECT_NEAR(testing::dominant_frequency(sound, 48000), 440.0, 10.0);
  const auto tone = fixtures::measure_tone(sound, 1, 0);
  EXPECT_NEAR(tone.level, 0.5, 0.05);
}

TEST(SessionAudioPeer, FailedOutputShowsItsProblem) {
  AudioDriver driver("no-such-driver", "");
  AppFrames f;
  f.sessions().connect_address("127.0.0.1:9");
  ASSERT_TRUE(f.until(seconds(60), [&] {
    auto s = audio_state(f.app);
    return s && std::holds_alternative<std::string>(*s);
  }));
  EXPECT_FALSE(std::get<std::string>(*audio_state(f.app)).empty());
}

}  // namespace
}  // namespace vt::app
