#pragma once
// Audio playout: the host's sound (48 kHz interleaved stereo floats) goes
// through `AudioRing`, a small jitter buffer, to the default output device.
//
// Three parties touch the ring, each under its lock and holding no other
// lock: the decode thread pushes (`push_audio_frames`), the output device's
// callback thread plays (`fill_audio_output`), and the GUI thread clears it or
// asks how much is queued. A poisoned ring lock plays silence and drops pushes.
//
// `start_audio_output` starts the thread "vantrel-audio", which opens the
// default output device (SDL audio here) and keeps a stream running whose
// callback pulls from the ring, converting to the device's rate.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "vt/base/channel.h"
#include "vt/base/locked.h"

namespace vt::media {

// The ring's limits, in stereo frames at 48 kHz.
inline constexpr uint32_t kAudioRate = 48000;
inline constexpr std::size_t kAudioStartFrames = 2880;     // 60 ms queued before playback starts
inline constexpr std::size_t kAudioOverflowFrames = 9600;  // 200 ms: more than this is trimmed...
inline constexpr std::size_t kAudioKeepFrames = 2880;      // ...to the newest 60 ms (caps added latency)

struct StereoFrame {
  float left = 0;
  float right = 0;
};

struct AudioRingState {
  std::deque<StereoFrame> queue;
  double position = 0;  // fractional read position between the head frame and the next, [0, 1)
  uint64_t dropped = 0;    // frames thrown away because the queue grew too long
  uint64_t underruns = 0;  // times playback stopped because the queue ran dry
  bool started = false;    // playback running
};

using AudioRing = vt::base::Locked<AudioRingState>;

// The ring with the counter of pushes (one per `push_audio_frames` call),
// as handed to a host session.
struct AudioQueue {
  std::shared_ptr<AudioRing> ring;
  std::shared_ptr<std::atomic<uint64_t>> pushes;
};

// Appends interleaved stereo samples (a trailing odd sample is ignored) and
// trims an overlong queue to its newest 60 ms. The counter is bumped first,
// outside the lock.
void push_audio_frames(AudioRing& ring, std::atomic<uint64_t>& pushes, std::span<const float> samples);
void push_audio_frames(const AudioQueue& queue, std::span<const float> samples);

// Milliseconds of sound queued; 0 when the lock is poisoned.
double audio_buffered_ms(const AudioRing& ring);

// Empties the queue and resets position and started (counters stay).
void clear_audio_ring(AudioRing& ring);

// The playout step, run with the ring locked: fills `out` (interleaved,
// `channels` per frame) from the queue, resampled to `device_rate`; silence
// where nothing can be played.
void fill_audio_output(AudioRingState& ring, std::span<float> out, std::size_t channels, uint32_t device_rate);

// Float to signed 16-bit: limited to [-1, 1], times 32767, truncated toward zero.
void float_to_i16(std::span<const float> in, std::span<int16_t> out);

enum class SampleFormat { F32, S16 };

// Settings in place of the device's own defaults (for tests and odd devices).
struct AudioOutputOptions {
  std::optional<SampleFormat> format;
  std::optional<uint32_t> rate;
  std::optional<uint16_t> channels;
};

struct AudioStatus {
  bool running = false;
  std::string text = "starting";  // the running description, or the problem
};

class AudioOutput {
 public:
  AudioOutput() = default;
  AudioOutput(AudioOutput&&) noexcept = default;
  AudioOutput& operator=(AudioOutput&&) noexcept;
  // Stops the stream and joins the thread.
  ~AudioOutput();

  const std::shared_ptr<AudioRing>& ring() const { return queue_.ring; }
  const AudioQueue& queue() const { return queue_; }
  const std::shared_ptr<vt::base::Locked<AudioStatus>>& status() const { return status_; }
  bool has_thread() const { return thread_.joinable(); }

 private:
  friend AudioOutput start_audio_output(AudioOutputOptions options);
  void stop();

  // The thread is declared first so that it is joined after the stop sender is gone.
  std::jthread thread_;
  vt::base::Sender<std::monostate> stop_;
  AudioQueue queue_;
  std::shared_ptr<vt::base::Locked<AudioStatus>> status_;
};

AudioOutput start_audio_output(AudioOutputOptions options = {});

// The problem text; none while starting, while running, or when the status
// lock is poisoned.
std::optional<std::string> audio_output_status(const AudioOutput& output);

}  // namespace vt::media
