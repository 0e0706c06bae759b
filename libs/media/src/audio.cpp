/*
 * Carries decoded stereo audio from the session to the default SDL output. Producers append
 * interleaved float samples as stereo frames to a locked ring, which is trimmed when it overflows.
 * A dedicated thread opens the device, and SDL's callback drains the ring, resampling to the
 * device rate by linear interpolation. Playback waits until kAudioStartFrames are queued and drops
 * back to silence on an underrun until the ring refills. AudioOutput owns that thread and a stop
 * channel, and the thread reports its outcome through a shared locked status that
 * audio_output_status reads.
 */
#include "vt/media/audio.h"

#include <SDL.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include "vt/base/log.h"
#include "vt/base/thread.h"

namespace vt::media {

void push_audio_frames(AudioRing& ring, std::atomic<uint64_t>& pushes, std::span<const float> samples) {
  // Every call is counted, even one that adds nothing or finds the lock poisoned.
  pushes.fetch_add(1);
  auto g = ring.lock();
  if (g.poisoned()) return;
  auto& q = g->queue;
  // Samples are taken two at a time as left and right; a trailing odd sample is dropped.
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) q.push_back({samples[i], samples[i + 1]});
  // Past kAudioOverflowFrames the oldest frames are cut so that kAudioKeepFrames remain. With
  // kAudioOverflowFrames + 1 queued, that cuts kAudioOverflowFrames + 1 - kAudioKeepFrames frames,
  // and the cut is added to `dropped`.
  if (q.size() > kAudioOverflowFrames) {
    std::size_t remove = q.size() - kAudioKeepFrames;
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(remove));
    g->dropped += remove;
  }
}

// A default AudioQueue with no ring or no counter makes this do nothing.
void push_audio_frames(const AudioQueue& queue, std::span<const float> samples) {
  if (queue.ring && queue.pushes) push_audio_frames(*queue.ring, *queue.pushes, samples);
}

// The queue length is converted to milliseconds at kAudioRate; a poisoned lock reads as empty.
double audio_buffered_ms(const AudioRing& ring) {
  auto g = ring.lock();
  if (g.poisoned()) return 0;
  return static_cast<double>(g->queue.size()) * 1000.0 / kAudioRate;
}

// Resetting `started` makes playback wait for kAudioStartFrames again, and resetting `position`
// restarts interpolation at the new first frame.
void clear_audio_ring(AudioRing& ring) {
  auto g = ring.lock();
  if (g.poisoned()) return;
  g->queue.clear();
  g->position = 0;
  g->started = false;
}

// `position` is the fraction between the first two queued frames. It advances by kAudioRate /
// device_rate per output frame, and a source frame is popped each time it passes 1.
void fill_audio_output(AudioRingState& r, std::span<float> out, std::size_t channels, uint32_t device_rate) {
  // Silence comes first, so every early return leaves zeros, or zeros after a partial fill.
  std::fill(out.begin(), out.end(), 0.0f);
  if (channels == 0) return;
  if (!r.started) {
    if (r.queue.size() < kAudioStartFrames) return;
    r.started = true;
  }
  // Only whole output frames are written: with 2 channels and 7 floats, n is 6 and the last float
  // stays zero.
  std::size_t n = out.size() - out.size() % channels;
  if (n < channels) return;
  // A device rate of 0 is treated as 1 to avoid dividing by zero. The step is 1.0 when the device
  // runs at kAudioRate and 0.5 at twice that rate, so two output frames are then interpolated per
  // source frame.
  const double step = static_cast<double>(kAudioRate) / static_cast<double>(device_rate == 0 ? 1 : device_rate);
  // Interpolation needs two frames. With fewer, the rest stays silent, an underrun is counted and
  // playback waits for the start threshold again.
  if (r.queue.size() < 2) {
    r.started = false;
    ++r.underruns;
    return;
  }
  for (std::size_t at = 0; at < n; at += channels) {
    if (r.queue.size() < 2) {
      r.started = false;
      ++r.underruns;
      return;
    }
    const StereoFrame a = r.queue[0];
    const StereoFrame b = r.queue[1];
    const float f = static_cast<float>(r.position);
    const float left = a.left + (b.left - a.left) * f;
    const float right = a.right + (b.right - a.right) * f;
    // A mono device gets the average of both channels. With more than two channels, only the first
    // two of each output frame are written and the rest stay zero.
    if (channels == 1) {
      out[at] = (left + right) * 0.5f;
    } else {
      out[at] = left;
      out[at + 1] = right;
    }
    r.position += step;
    // One source frame is popped per whole unit crossed, so a step above 1 (a device slower than
    // kAudioRate) can pop several per output frame.
    while (r.position >= 1.0) {
      r.position -= 1.0;
      if (!r.queue.empty()) r.queue.pop_front();
    }
  }
}

// NaN becomes 0 and values are clamped to [-1, 1] before scaling by 32767, with truncation toward
// zero: -1.0 gives -32767 and 0.5 gives 16383. Only the shorter span's length is converted.
void float_to_i16(std::span<const float> in, std::span<int16_t> out) {
  std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    float v = in[i];
    if (std::isnan(v)) v = 0.0f;
    v = std::clamp(v, -1.0f, 1.0f);
    out[i] = static_cast<int16_t>(v * 32767.0f);
  }
}

namespace {

// The SDL callbacks reach this through userdata. `channels` and `rate` are overwritten with what
// the device granted before playback is unpaused.
struct CallbackState {
  std::shared_ptr<AudioRing> ring;
  std::size_t channels = 2;
  uint32_t rate = kAudioRate;
  std::vector<float> scratch;  // 16-bit stream only; grows with the device buffer
};

// `len` is in bytes, so it is divided by sizeof(float); a poisoned lock gives silence.
void play_float(void* user, Uint8* stream, int len) {
  auto* s = static_cast<CallbackState*>(user);
  std::span<float> out(reinterpret_cast<float*>(stream), static_cast<std::size_t>(len) / sizeof(float));
  auto g = s->ring->lock();
  if (g.poisoned()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  fill_audio_output(*g, out, s->channels, s->rate);
}

void play_s16(void* user, Uint8* stream, int len) {
  auto* s = static_cast<CallbackState*>(user);
  std::span<int16_t> out(reinterpret_cast<int16_t*>(stream), static_cast<std::size_t>(len) / sizeof(int16_t));
  // The scratch buffer only grows, so the callback allocates only when the device asks for a
  // larger buffer than before.
  if (s->scratch.size() < out.size()) s->scratch.resize(out.size());
  std::span<float> scratch(s->scratch.data(), out.size());
  {
    auto g = s->ring->lock();
    if (g.poisoned()) {
      std::fill(scratch.begin(), scratch.end(), 0.0f);
    } else {
      fill_audio_output(*g, scratch, s->channels, s->rate);
    }
  }
  float_to_i16(scratch, out);
}

void set_status(vt::base::Locked<AudioStatus>& status, bool running, std::string text) {
  auto g = status.lock();
  g->running = running;
  g->text = std::move(text);
}

// Used for the unsupported-format message; unknown formats print as four hex digits.
std::string format_name(SDL_AudioFormat f) {
  switch (f) {
    case AUDIO_U8: return "u8";
    case AUDIO_S8: return "i8";
    case AUDIO_U16LSB: return "u16le";
    case AUDIO_S16LSB: return "i16le";
    case AUDIO_U16MSB: return "u16be";
    case AUDIO_S16MSB: return "i16be";
    case AUDIO_S32LSB: return "i32le";
    case AUDIO_S32MSB: return "i32be";
    case AUDIO_F32LSB: return "f32le";
    case AUDIO_F32MSB: return "f32be";
    default: return fmt::format("0x{:04x}", f);
  }
}

// Opens the default output and plays until the stop channel fires.
void audio_output_thread(vt::base::Receiver<std::monostate> stop, std::shared_ptr<AudioRing> ring,
                         std::shared_ptr<vt::base::Locked<AudioStatus>> status, AudioOutputOptions options) {
  // When audio init fails and no SDL subsystem remains initialised, SDL's globals are released
  // before the failure is reported.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
    set_status(*status, false, "no audio output");
    return;
  }
  // Every return after this point shuts the audio subsystem down through this guard.
  struct Quit {
    ~Quit() {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      // When nothing else of SDL is in use (no window), release its globals too.
      if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
    }
  } quit;

  // The default device and its own configuration, where the driver can tell.
  char* default_name = nullptr;
  SDL_AudioSpec preferred{};
  // Without default device info, the name falls back to the first output device's name and then to
  // a generic label, and the format falls back to kAudioRate stereo float.
  bool have_default = SDL_GetDefaultAudioInfo(&default_name, &preferred, 0) == 0;
  std::string name;
  if (default_name != nullptr) {
    name = default_name;
    SDL_free(default_name);
  } else if (SDL_GetNumAudioDevices(0) > 0 && SDL_GetAudioDeviceName(0, 0) != nullptr) {
    name = SDL_GetAudioDeviceName(0, 0);
  }
  if (name.empty()) name = "audio output";
  if (!have_default) {
    preferred.freq = static_cast<int>(kAudioRate);
    preferred.format = AUDIO_F32SYS;
    preferred.channels = 2;
  }
  // User options override the preferred values one by one; a resulting channel count of 0 ends
  // here with a status.
  if (options.format) preferred.format = *options.format == SampleFormat::F32 ? AUDIO_F32SYS : AUDIO_S16SYS;
  if (options.rate) preferred.freq = static_cast<int>(*options.rate);
  if (options.channels) preferred.channels = static_cast<Uint8>(*options.channels);
  if (preferred.channels == 0) {
    set_status(*status, false, "Device does not support output");
    return;
  }

  CallbackState state;
  state.ring = ring;
  SDL_AudioSpec want{};
  want.freq = preferred.freq;
  want.format = preferred.format;
  want.channels = preferred.channels;
  want.samples = 0;  // the driver's default buffer size
  want.userdata = &state;
  // Only native-endian float32 and int16 have callbacks; any other format, including one the
  // default device prefers, is refused.
  if (preferred.format == AUDIO_F32SYS) {
    want.callback = play_float;
  } else if (preferred.format == AUDIO_S16SYS) {
    want.callback = play_s16;
  } else {
    set_status(*status, false, fmt::format("unsupported sample format {}", format_name(preferred.format)));
    return;
  }
  SDL_AudioSpec have{};
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    set_status(*status, false, SDL_GetError());
    return;
  }
  // The callback reads channels and rate from `state`, so the granted values are stored before the
  // device is unpaused.
  state.channels = have.channels;
  state.rate = static_cast<uint32_t>(have.freq);
  // Unpausing starts the callbacks; `state` lives on this stack until the device is closed below.
  SDL_PauseAudioDevice(device, 0);
  set_status(*status, true, fmt::format("{} ({} Hz, {} ch)", name, have.freq, have.channels));

  // Play until told to stop (or the owner is gone). SDL has no error callback:
  // a device that stops by itself is reported once.
  bool reported = false;
  // Polls every 250 ms. A message or a dropped sender ends the loop, and a timeout checks whether
  // the device stopped.
  for (;;) {
    auto r = stop.recv_timeout(std::chrono::milliseconds(250));
    if (r || r.error() == vt::base::RecvError::Disconnected) break;
    if (!reported && SDL_GetAudioDeviceStatus(device) == SDL_AUDIO_STOPPED) {
      vt::base::log_error("audio: {}", "the output device stopped");
      reported = true;
    }
  }
  SDL_CloseAudioDevice(device);
}

}  // namespace

// This object's own thread is stopped before it takes over the other's thread, channel, queue and
// status.
AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    stop_ = std::move(other.stop_);
    queue_ = std::move(other.queue_);
    status_ = std::move(other.status_);
  }
  return *this;
}

AudioOutput::~AudioOutput() { stop(); }

// Sending on the channel and then clearing it ends the thread's loop, and joining waits for the
// device to close. A second call finds no channel and no joinable thread.
void AudioOutput::stop() {
  if (stop_) {
    stop_.send(std::monostate{});
    stop_ = {};
  }
  if (thread_.joinable()) thread_.join();
}

// The ring, counter and status are created here and shared with the thread, so producers may push
// before the device opens. Wrapping the receiver in a shared_ptr keeps the lambda copyable, which
// std::function requires.
AudioOutput start_audio_output(AudioOutputOptions options) {
  AudioOutput out;
  out.queue_.ring = std::make_shared<AudioRing>();
  out.queue_.pushes = std::make_shared<std::atomic<uint64_t>>(0);
  out.status_ = std::make_shared<vt::base::Locked<AudioStatus>>();
  auto [tx, rx] = vt::base::channel<std::monostate>();
  out.stop_ = tx;
  try {
    auto body = [rx = std::make_shared<vt::base::Receiver<std::monostate>>(std::move(rx)), ring = out.queue_.ring,
                 status = out.status_, options]() mutable {
      audio_output_thread(std::move(*rx), ring, status, options);
      // SDL's per-thread data (its error text) of a thread SDL did not start
      // is freed only here while a window keeps SDL initialised.
      SDL_TLSCleanup();
    };
    out.thread_ = vt::base::spawn_named("vantrel-audio", std::function<void()>(std::move(body)));
  } catch (const std::system_error&) {
    // No thread: the status stays "starting".
  }
  return out;
}

// Text is returned only for a finished failure: never while running or still "starting", with no
// status, or with a poisoned lock.
std::optional<std::string> audio_output_status(const AudioOutput& output) {
  if (!output.status()) return std::nullopt;
  auto g = output.status()->lock();
  if (g.poisoned() || g->running || g->text == "starting") return std::nullopt;
  return g->text;
}

}  // namespace vt::media
