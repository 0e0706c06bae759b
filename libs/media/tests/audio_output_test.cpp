// The audio output thread through SDL's "disk" driver: a 1 kHz tone pushed at
// real-time pace comes out of the device file at the right level and frequency,
// at the device's own rate and sample format.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <thread>

#include "vt/base/files.h"
#include "vt/media/audio.h"
#include "vt/testing/env.h"
#include "vt/testing/temp_dir.h"
#include "vt/testing/threads.h"

namespace vt::media {
namespace {

using namespace std::chrono_literals;


// True once the stream runs; false as soon as it failed, or after a generous limit.
bool wait_until_started(const AudioOutput& out) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    {
      auto g = out.status()->lock();
      if (g->running || g->text != "starting") return g->running;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Pushes `ms` milliseconds of a 1 kHz stereo tone at amplitude 0.5, in 10 ms
// chunks at real-time pace after a 150 ms head start.
void play_tone(const AudioOutput& out, int ms) {
  std::size_t n = 0;
  auto chunk = [&](std::size_t frames) {
    std::vector<float> s;
    for (std::size_t i = 0; i < frames; ++i, ++n) {
      float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / 48000));
      s.push_back(v);
      s.push_back(v);
    }
    push_audio_frames(out.queue(), s);
  };
  chunk(7200);
  auto next = std::chrono::steady_clock::now();
  for (int t = 150; t < ms; t += 10) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    chunk(480);
  }
}

struct ToneFigures {
  double peak = 0;
  double rms = 0;
  double frequency = 0;
  bool channels_equal = true;
};

// Figures of the left channel over the longest run without silence.
ToneFigures analyse(const std::vector<double>& left, const std::vector<double>& right, double rate) {
  std::size_t best_start = 0, best_len = 0, start = 0, quiet = 0;
  for (std::size_t i = 0; i <= left.size(); ++i) {
    bool silent = i == left.size() || std::abs(left[i]) < 1e-9;
    quiet = silent ? quiet + 1 : 0;
    if (quiet >= 8 || i == left.size()) {  // a run of zeros ends a stretch (a sine has single zeros)
      std::size_t end = i + 1 - std::min(quiet, i + 1);
      if (end > start && end - start > best_len) best_start = start, best_len = end - start;
      start = i + 1;
    }
  }
  ToneFigures f;
  if (best_len < 100) return f;
  // Leave out the edges of the stretch.
  std::size_t from = best_start + best_len / 10, to = best_start + best_len - best_len / 10;
  double sum_sq = 0;
  int crossings = 0;
  for (std::size_t i = from; i < to; ++i) {
    f.peak = std::max(f.peak, std::abs(left[i]));
    sum_sq += left[i] * left[i];
    if (i > from && (left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    if (std::abs(left[i] - right[i]) > 1e-6 * (1 + std::abs(left[i]))) f.channels_equal = false;
  }
  f.rms = std::sqrt(sum_sq / static_cast<double>(to - from));
  f.frequency = crossings / 2.0 / (static_cast<double>(to - from) / rate);
  return f;
}

struct DiskRun {
  std::string status;
  std::vector<double> left, right;
};

DiskRun run_disk_output(AudioOutputOptions options) {
  vt::testing::TempDir dir;
  auto file = dir.path() / "out.raw";
  vt::testing::EnvGuard env("SDL_AUDIODRIVER", "disk");
  env.set("SDL_DISKAUDIOFILE", file.string());
  DiskRun run;
  {
    AudioOutput out = start_audio_output(options);
    EXPECT_TRUE(out.has_thread());
    EXPECT_TRUE(wait_until_started(out));
    run.status = out.status()->lock()->text;
    EXPECT_FALSE(audio_output_status(out).has_value());
#ifndef _WIN32
    // (The system shows thread names here; winpthreads keeps them to itself.)
    EXPECT_TRUE(vt::testing::wait_for_thread("vantrel-audio"));
#endif
    play_tone(out, 600);
    std::this_thread::sleep_for(100ms);
  }  // stops the stream and joins the thread
  const std::string bytes = vt::base::read_file(file).value_or("");
  bool s16 = options.format == SampleFormat::S16;
  std::size_t width = s16 ? 2 : 4;
  std::size_t channels = options.channels.value_or(2);
  for (std::size_t at = 0; at + width * channels <= bytes.size(); at += width * channels) {
    double v[2];
    for (int c = 0; c < 2; ++c) {
      if (s16) {
        int16_t x;
        std::memcpy(&x, &bytes[at + static_cast<std::size_t>(c) * width], 2);
        v[c] = x / 32767.0;
      } else {
        float x;
        std::memcpy(&x, &bytes[at + static_cast<std::size_t>(c) * width], 4);
        v[c] = x;
      }
    }
    run.left.push_back(v[0]);
    run.right.push_back(v[1]);
  }
  return run;
}

TEST(AudioOutput, FloatStreamPlaysTheToneAt48k) {
  DiskRun r = run_disk_output({});
  EXPECT_NE(r.status.find("(48000 Hz, 2 ch)"), std::string::npos) << r.status;
  auto f = analyse(r.left, r.right, 48000);
  EXPECT_NEAR(f.peak, 0.5, 0.01);
  EXPECT_NEAR(f.rms, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(f.frequency, 1000, 10);
  EXPECT_TRUE(f.channels_equal);
}

TEST(AudioOutput, SixteenBitStreamAt44100KeepsThePitch) {
  DiskRun r = run_disk_output({.format = SampleFormat::S16, .rate = 44100});
  EXPECT_NE(r.status.find("(44100 Hz, 2 ch)"), std::string::npos) << r.status;
  auto f = analyse(r.left, r.right, 44100);
  EXPECT_NEAR(f.peak, 0.5, 0.01);
  EXPECT_NEAR(f.rms, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(f.frequency, 1000, 10);
}

TEST(AudioOutput, MissingDriverLeavesAProblemText) {
  vt::testing::EnvGuard env("SDL_AUDIODRIVER", "no-such-driver");
  AudioOutput out = start_audio_output();
  EXPECT_FALSE(wait_until_started(out));
  EXPECT_EQ(audio_output_status(out), std::optional<std::string>("no audio output"));

  AudioOutput none;
  EXPECT_FALSE(audio_output_status(none).has_value());
}

}  // namespace
}  // namespace vt::media
