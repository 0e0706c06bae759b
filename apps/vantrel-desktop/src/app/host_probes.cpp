/*
 * Host probes tie computers saved by address to discovered services. `start_host_probes` queues at
 * most one job per computer and service in each interval. `start_waiting_probes` launches queued
 * jobs while fewer than four run, using a shared counter that each job's release decrements. Probe
 * threads push successes into a locked list, which `apply_probe_results` drains on the frame's
 * thread.
 */
#include "app/host_probes.h"

#include <algorithm>

#include "session/host_session.h"
#include "vt/base/thread.h"
#include "vt/client/host_probe.h"
#include "vt/store/targets.h"

namespace vt::app {

ProbeLauncher thread_probe_launcher() {
  return [](ProbeJob job) {
    try {
      base::spawn_detached("vantrel-probe", [job = std::move(job)]() mutable { host_probe_thread(std::move(job)); });
    } catch (const std::system_error&) {
      // No thread: the pair is tried again after the interval.
    }
  };
}

void start_host_probes(ProbeBook& book, const std::vector<store::ProbeTarget>& targets,
                       const store::Library& library, const crypto::KeyPair& identity,
                       const std::shared_ptr<store::DesktopStore>& desktop_store, const client::RepaintHook& repaint,
                       std::chrono::steady_clock::time_point now, const ProbeLauncher& launch) {
  for (const auto& t : targets) {
    auto key = std::make_pair(t.computer_id, t.service_name);
    // A pair probed at t=0 is skipped at t=30 s and is probed again from t=60 s.
    if (auto it = book.times.find(key); it != book.times.end() && now - it->second < kProbeInterval) continue;
    // The time is recorded before the computer and key checks, so a pair that fails them also
    // waits out the interval.
    book.times[key] = now;
    auto c = std::ranges::find(library.computers, t.computer_id, &store::Computer::id);
    if (c == library.computers.end()) continue;
    auto host_key = store::host_key_bytes(*c);
    if (!host_key) continue;
    book.waiting.push_back(ProbeJob{t.endpoint, t.computer_id, t.service_name, *host_key, identity, desktop_store,
                                    book.results, repaint, nullptr});
  }
  start_waiting_probes(book, launch);
}

void start_waiting_probes(ProbeBook& book, const ProbeLauncher& launch) {
  while (!book.waiting.empty() && book.running->load() < kMaxRunningProbes) {
    ProbeJob job = std::move(book.waiting.front());
    book.waiting.pop_front();
    // The job is counted before launch, so the loop's limit sees it at once.
    book.running->fetch_add(1);
    // The place goes back when the job is destroyed: at the end of its
    // thread, or at once when no thread could be started.
    job.place = std::shared_ptr<void>(nullptr, [running = book.running, repaint = job.repaint](void*) {
      running->fetch_sub(1);
      if (repaint && *repaint) (*repaint)();
    });
    launch(std::move(job));
  }
}

void host_probe_thread(ProbeJob job) {
  auto address = client::probe_host(job.endpoint, job.expected_key, job.identity, job.desktop_store,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
  // A failed probe adds nothing; its place is still freed when the job is destroyed.
  if (!address) return;
  {
    auto guard = job.results->lock();
    if (!guard.poisoned()) guard->push_back(ProbeResult{job.computer_id, job.service_name, *address});
  }
  if (job.repaint && *job.repaint) (*job.repaint)();
}

bool apply_probe_results(ProbeBook& book, store::Library& library) {
  std::vector<ProbeResult> taken;
  {
    auto guard = book.results->lock();
    if (guard.poisoned()) return false;
    // All results are taken at once and the list is left empty, so each result is applied only
    // once.
    taken = std::exchange(*guard, {});
  }
  bool changed = false;
  for (auto& r : taken) {
    auto c = std::ranges::find(library.computers, r.computer_id, &store::Computer::id);
    if (c == library.computers.end()) continue;
    // Comparing with a copy makes an identical repeated result count as no change, so it causes no
    // save.
    const store::Computer before = *c;
    c->selka_service_name = r.service_name;
    c->has_realtime_host = true;
    if (r.address.is_v4()) {
      const auto b = r.address.v4_bytes();
      const bool cgnat = b[0] == 100 && (b[1] & 0xC0U) == 64;
      if (!cgnat) c->local_address = r.address.ip_text();
    }
    if (!(*c == before)) changed = true;
  }
  return changed;
}

}  // namespace vt::app
