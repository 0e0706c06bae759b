/*
 * Wraps the disk file sink so that each write and the finish first wait on a shared Gate, which
 * holds every caller until a test opens it. The gate counts its waiters, so a test can learn that
 * a sink call is stuck, and two fixed flags turn writes or the finish into failures once the gate
 * lets them through.
 */
#include "gated_sink.h"

namespace vt::test {

void Gate::wait() {
  std::unique_lock lock(mutex_);
  // Counting the waiter and waking held_within tells a test that a sink call is now blocked.
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
  --waiting_;
}

void Gate::release() {
  std::lock_guard lock(mutex_);
  // The gate never closes again, so every later wait returns at once.
  open_ = true;
  changed_.notify_all();
}

bool Gate::held_within(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
}

namespace {

class GatedSink final : public client::FileSink {
 public:
  GatedSink(std::unique_ptr<FileSink> inner, std::shared_ptr<Gate> gate, bool fail_write, bool fail_finish)
      : inner_(std::move(inner)), gate_(std::move(gate)), fail_write_(fail_write), fail_finish_(fail_finish) {}
  bool write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (gate_) gate_->wait();
    // A failing write still waits at the gate, then returns false without touching the inner sink.
    return !fail_write_ && inner_->write_at(offset, bytes);
  }
  std::optional<Final> finish() override {
    if (gate_) gate_->wait();
    if (fail_finish_) return std::nullopt;
    return inner_->finish();
  }
  void discard() override { inner_->discard(); }

 private:
  std::unique_ptr<FileSink> inner_;
  std::shared_ptr<Gate> gate_;
  bool fail_write_, fail_finish_;
};

}  // namespace

client::FileSinkFactory gated_sinks(std::shared_ptr<Gate> gate, bool fail_write, bool fail_finish) {
  return [=](const std::filesystem::path& folder, uint32_t id,
             const std::string& name) -> std::unique_ptr<client::FileSink> {
    auto inner = client::open_disk_file_sink(folder, id, name);
    // When the disk sink cannot be opened, no sink is returned, gated or not.
    if (!inner) return nullptr;
    return std::make_unique<GatedSink>(std::move(inner), gate, fail_write, fail_finish);
  };
}

}  // namespace vt::test
