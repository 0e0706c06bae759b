// Sealing and opening 64- and 1,200-byte datagrams with
// seal_datagram / open_datagram, beside the bare OpenSSL ChaCha20-Poly1305
// calls on the same data: the difference is our overhead (datagram layout,
// replay window, and for seal_datagram / open_datagram the allocation of the
// result; the "Into" forms write into buffers the caller keeps, and
// SendState, the connection's send path, into recycled datagram buffers).
//
// Figures: the "MB" counter, shown per second (10^6 plaintext bytes/s).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "vt/crypto/seal.h"

namespace {

// Each benchmark runs at two plaintext sizes: a small control message (64)
// and a typical video fragment (1,200).
constexpr std::size_t kBatch = 4096;  // pre-sealed packets for the open benchmarks

vt::crypto::Key32 bench_key() {
  vt::crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 5 + 1);
  return k;
}

std::vector<uint8_t> payload(const benchmark::State& state) {
  std::vector<uint8_t> p(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 131);
  return p;
}

// The bodies (datagrams without their envelope) of kBatch sealed packets, counters 1 on.
std::vector<vt::proto::Bytes> sealed_bodies(const vt::crypto::Key32& key, const std::vector<uint8_t>& plaintext) {
  std::vector<vt::proto::Bytes> bodies;
  for (uint64_t c = 1; c <= kBatch; ++c) {
    auto d = vt::crypto::seal_datagram(key, c, plaintext);
    bodies.emplace_back(d.begin() + 4, d.end());
  }
  return bodies;
}

void report(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_SealDatagram(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = payload(state);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto datagram = vt::crypto::seal_datagram(key, ++counter, plaintext);
    benchmark::DoNotOptimize(datagram.data());
  }
  report(state);
}
BENCHMARK(BM_SealDatagram)->Arg(64)->Arg(1200);

void BM_OpenDatagram(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = payload(state);
  const auto bodies = sealed_bodies(key, plaintext);
  vt::crypto::ReceiveState rx{key, {}};
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {  // every counter was used: start over with a new window
      i = 0;
      rx = vt::crypto::ReceiveState{key, {}};
    }
    auto plain = vt::crypto::open_datagram(rx, bodies[i++]);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  report(state);
}
BENCHMARK(BM_OpenDatagram)->Arg(64)->Arg(1200);

// The forms the connection uses: into buffers kept from packet to packet.
void BM_SealDatagramInto(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = payload(state);
  std::vector<uint8_t> out(plaintext.size() + vt::crypto::kSealOverhead);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto datagram = vt::crypto::seal_datagram_into(key, ++counter, plaintext, out);
    benchmark::DoNotOptimize(datagram.data());
  }
  report(state);
}
BENCHMARK(BM_SealDatagramInto)->Arg(64)->Arg(1200);

// The connection's send path: a `SendState` seals into the buffer of a datagram
// already sent (handed back by `recycle` once the socket took it).
void BM_SendStateSeal(benchmark::State& state) {
  const auto plaintext = payload(state);
  vt::crypto::SendState send(bench_key());
  for (auto _ : state) {
    auto datagram = send.seal(plaintext);
    benchmark::DoNotOptimize(datagram.data());
    send.recycle(std::move(datagram));
  }
  report(state);
}
BENCHMARK(BM_SendStateSeal)->Arg(64)->Arg(1200);

void BM_OpenDatagramInto(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = payload(state);
  const auto bodies = sealed_bodies(key, plaintext);
  std::vector<uint8_t> out(plaintext.size());
  vt::crypto::ReceiveState rx{key, {}};
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      i = 0;
      rx = vt::crypto::ReceiveState{key, {}};
    }
    auto plain = vt::crypto::open_datagram_into(rx, bodies[i++], out);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain->data());
  }
  report(state);
}
BENCHMARK(BM_OpenDatagramInto)->Arg(64)->Arg(1200);

// Bare OpenSSL: one context set up once, key and nonce installed per packet,
// output into a buffer that is reused.
void BM_RawOpenSslSeal(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = payload(state);
  const uint8_t aad[4] = {0x53, 0x45, 0x02, 0x30};
  std::vector<uint8_t> out(plaintext.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
  std::array<uint8_t, 12> nonce{};
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<uint8_t>(counter >> (56 - 8 * b));
    int len = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, 4);
    EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  report(state);
}
BENCHMARK(BM_RawOpenSslSeal)->Arg(64)->Arg(1200);

// The same batch of sealed packets as the open benchmarks, so that both read
// the same amount of memory.
void BM_RawOpenSslOpen(benchmark::State& state) {
  const auto key = bench_key();
  const auto plaintext = payload(state);
  const uint8_t aad[4] = {0x53, 0x45, 0x02, 0x30};
  std::vector<vt::proto::Bytes> datagrams;
  for (uint64_t c = 1; c <= kBatch; ++c) datagrams.push_back(vt::crypto::seal_datagram(key, c, plaintext));
  std::vector<uint8_t> out(plaintext.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_DecryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) i = 0;
    const auto& d = datagrams[i++];
    std::array<uint8_t, 12> nonce{};
    std::copy(d.begin() + 4, d.begin() + 12, nonce.begin() + 4);
    std::array<uint8_t, 16> tag{};
    std::copy(d.end() - 16, d.end(), tag.begin());
    int len = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    EVP_DecryptUpdate(ctx, nullptr, &len, aad, 4);
    EVP_DecryptUpdate(ctx, out.data(), &len, d.data() + 12, static_cast<int>(plaintext.size()));
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  report(state);
}
BENCHMARK(BM_RawOpenSslOpen)->Arg(64)->Arg(1200);

}  // namespace

BENCHMARK_MAIN();
