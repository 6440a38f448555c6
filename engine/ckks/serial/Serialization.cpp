#include "ckks/serial/Serialization.h"

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/serial/ByteIo.h"
#include "ckks/word/Blake2.h"
#include "ckks/word/Parallel.h"

#include <zstd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

namespace ckks {

using serial::ByteReader;
using serial::ByteWriter;
using serial::InvalidData;
using serial::SizeCounter;
using serial::StreamReader;
using serial::StreamWriter;

namespace {

constexpr std::uint8_t magic[4] = {'U', 'L', 'V', 'K'};
constexpr std::uint8_t formatVersion = 1;
constexpr std::size_t headerBytes = 24;
constexpr std::size_t chunkBytes = std::size_t{1} << 22;

enum class Kind : std::uint8_t {
  parameters = 1,
  plaintext = 2,
  ciphertext = 3,
  secretKey = 4,
  publicKey = 5,
  relinKeys = 6,
  galoisKeys = 7,
  encapsulationKeys = 8,
  // Keys whose uniform halves are stored as the seeds they expand from.
  seededPublicKey = 9,
  seededRelinKeys = 10,
  seededGaloisKeys = 11
};

// The seeded form of a key kind; the kind itself for the others.
Kind seededKind(Kind kind) {
  switch (kind) {
  case Kind::publicKey: return Kind::seededPublicKey;
  case Kind::relinKeys: return Kind::seededRelinKeys;
  case Kind::galoisKeys: return Kind::seededGaloisKeys;
  default: return kind;
  }
}

const char* invalidMessage(Kind kind) {
  switch (kind) {
  case Kind::parameters: return "EncryptionParameters data is invalid";
  case Kind::plaintext: return "Plaintext data is invalid";
  case Kind::ciphertext: return "ciphertext data is invalid";
  case Kind::secretKey: return "SecretKey data is invalid";
  case Kind::publicKey:
  case Kind::seededPublicKey: return "PublicKey data is invalid";
  default: return "KSwitchKeys data is invalid";
  }
}

[[noreturn]] void fail(Kind kind) { throw std::logic_error(invalidMessage(kind)); }

// A header whose stated size passes what the input still holds: a cut file, most likely, and said so.
[[noreturn]] void failCut(Kind kind) {
  throw std::logic_error(std::string(invalidMessage(kind)) +
                         ": it states more bytes than the input holds (truncated or incomplete)");
}

// Wipes a byte buffer on scope exit when it held secret material.
struct WipeGuard {
  std::vector<std::uint8_t>& buffer;
  bool secret;
  ~WipeGuard() {
    if (secret && !buffer.empty()) secureWipe(buffer.data(), buffer.size());
  }
};

void writeHeader(std::ostream& out, Kind kind, Compression c, std::size_t bodySize, std::size_t storedSize) {
  std::vector<std::uint8_t> header;
  header.insert(header.end(), magic, magic + 4);
  header.push_back(formatVersion);
  header.push_back(static_cast<std::uint8_t>(kind));
  header.push_back(static_cast<std::uint8_t>(c));
  header.push_back(0);
  ByteWriter w(header);
  w.u64(bodySize);
  w.u64(storedSize);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
}

std::size_t writeObject(std::ostream& out, Kind kind, std::vector<std::uint8_t>& body, Compression c, bool secret) {
  std::vector<std::uint8_t> stored;
  WipeGuard guardStored{stored, secret};
  const std::vector<std::uint8_t>* payload = &body;
  if (c == Compression::zstd) {
    stored.resize(ZSTD_compressBound(body.size()));
    std::size_t n = ZSTD_compress(stored.data(), stored.size(), body.data(), body.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    stored.resize(n);
    payload = &stored;
  } else if (c != Compression::none) {
    throw std::invalid_argument("unsupported compression mode");
  }
  writeHeader(out, kind, c, body.size(), payload->size());
  out.write(reinterpret_cast<const char*>(payload->data()), static_cast<std::streamsize>(payload->size()));
  if (!out) throw std::runtime_error("failed to write serialized data");
  return headerBytes + payload->size();
}

// Writes an object whose body writeBody(writer) produces. Uncompressed, the body streams from where its
// words lie, after a header stating its size (counted by a first, writing-free pass); compressed, it is
// gathered first, as zstd needs it whole.
template <class WriteBody>
std::size_t saveObject(std::ostream& out, Kind kind, Compression c, bool secret, WriteBody&& writeBody) {
  SizeCounter counter;
  writeBody(counter);
  if (c == Compression::none) {
    writeHeader(out, kind, c, counter.size(), counter.size());
    StreamWriter w(out);
    writeBody(w);
    w.flush();
    if (!out || w.written() != counter.size()) throw std::runtime_error("failed to write serialized data");
    return headerBytes + counter.size();
  }
  std::vector<std::uint8_t> body;
  WipeGuard guard{body, secret};
  body.reserve(counter.size());
  ByteWriter w(body);
  writeBody(w);
  return writeObject(out, kind, body, c, secret);
}

// Reads exactly n bytes, growing the buffer chunk by chunk so that a hostile length costs no more
// memory than the bytes actually present.
void readBounded(std::istream& in, std::size_t n, std::vector<std::uint8_t>& out, Kind kind, bool secret = false) {
  out.clear();
  // Secret material must not be left behind in buffers freed by growth: its (bounded) size is taken at once.
  if (secret) out.reserve(n);
  while (out.size() < n) {
    std::size_t take = std::min(chunkBytes, n - out.size());
    std::size_t at = out.size();
    out.resize(at + take);
    in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(take));
    if (static_cast<std::size_t>(in.gcount()) != take) fail(kind);
  }
}

// The bytes left in a stream that can tell and seek its position; the largest size otherwise.
std::size_t availableBytes(std::istream& in) {
  constexpr std::size_t unknown = std::numeric_limits<std::size_t>::max();
  try {
    const std::istream::pos_type at = in.tellg();
    if (at == std::istream::pos_type(-1)) return unknown;
    in.seekg(0, std::ios_base::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(at);
    if (!in || end == std::istream::pos_type(-1) || end < at) {
      in.clear();
      in.seekg(at);
      return unknown;
    }
    return static_cast<std::size_t>(end - at);
  } catch (const std::ios_base::failure&) {
    return unknown;
  }
}

struct ObjectHeader {
  Compression compression = Compression::none;
  std::uint64_t bodySize = 0;
  std::uint64_t storedSize = 0;
  bool seeded = false;
};

// Reads and checks the header of one object of the expected kind (or of its seeded form when allowed):
// sizes beyond maxBody, or beyond what a seekable stream still holds, are refused before anything is
// allocated for them.
ObjectHeader readHeader(std::istream& in, Kind kind, std::size_t maxBody, bool allowSeeded) {
  // Key-switching keys are uniform words that zstd cannot shrink, yet their bound is large: a
  // compressed body claiming far more than its stored bytes is refused before it is inflated.
  bool incompressible = kind == Kind::relinKeys || kind == Kind::galoisKeys || kind == Kind::encapsulationKeys;
  const Kind seededForm = allowSeeded ? seededKind(kind) : kind;
  std::vector<std::uint8_t> header;
  try {
    readBounded(in, headerBytes, header, kind);
  } catch (const std::ios_base::failure&) {
    fail(kind);
  }
  if (!std::equal(magic, magic + 4, header.begin()) || header[4] != formatVersion ||
      (header[5] != static_cast<std::uint8_t>(kind) && header[5] != static_cast<std::uint8_t>(seededForm)) ||
      header[7] != 0)
    fail(kind);
  ObjectHeader h;
  h.seeded = header[5] != static_cast<std::uint8_t>(kind);
  // Read as an integer and checked before it becomes the enumeration.
  if (header[6] != static_cast<std::uint8_t>(Compression::none) && header[6] != static_cast<std::uint8_t>(Compression::zstd))
    fail(kind);
  const Compression c = static_cast<Compression>(header[6]);
  ByteReader hr(header.data() + 8, 16);
  std::uint64_t bodySize = hr.u64(), storedSize = hr.u64();
  if (bodySize > maxBody) fail(kind);
  if (c == Compression::none ? storedSize != bodySize : storedSize > ZSTD_compressBound(bodySize)) fail(kind);
  if (c == Compression::zstd && incompressible && bodySize / 2 > storedSize + (std::uint64_t{1} << 20)) fail(kind);
  if (storedSize > availableBytes(in)) failCut(kind);
  h.compression = c;
  h.bodySize = bodySize;
  h.storedSize = storedSize;
  return h;
}

// Reads the stored bytes of an object whose header was read and returns its body, inflated.
std::vector<std::uint8_t> readPayload(std::istream& in, Kind kind, const ObjectHeader& h, bool secret) {
  const Compression c = h.compression;
  const std::uint64_t bodySize = h.bodySize, storedSize = h.storedSize;
  std::vector<std::uint8_t> stored;
  WipeGuard guardStored{stored, secret}; // moved out (and so empty) when returned
  try {
    readBounded(in, storedSize, stored, kind, secret);
  } catch (const std::ios_base::failure&) {
    fail(kind);
  }
  if (c == Compression::none) {
    std::vector<std::uint8_t> result;
    result.swap(stored);
    return result;
  }

  // Streaming decompression, also growing with the output actually produced.
  std::vector<std::uint8_t> body;
  WipeGuard guardBody{body, secret};
  if (secret) body.reserve(bodySize);
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) throw std::bad_alloc();
  ZSTD_inBuffer input{stored.data(), stored.size(), 0};
  bool ok = true, frameDone = false;
  while (ok && !frameDone) {
    std::size_t before = input.pos, at = body.size();
    std::size_t ret;
    if (at == bodySize) {
      // Everything expected is out: the frame must end without producing more.
      std::uint8_t probe;
      ZSTD_outBuffer o{&probe, 1, 0};
      ret = ZSTD_decompressStream(ds, &o, &input);
      if (ZSTD_isError(ret) || o.pos != 0) ok = false;
    } else {
      std::size_t take = std::min<std::size_t>(chunkBytes, bodySize - at);
      body.resize(at + take);
      ZSTD_outBuffer o{body.data() + at, take, 0};
      ret = ZSTD_decompressStream(ds, &o, &input);
      body.resize(at + o.pos);
      if (ZSTD_isError(ret)) ok = false;
    }
    if (!ok) break;
    if (ret == 0) frameDone = true;
    else if (input.pos == before && body.size() == at) ok = false; // no progress: truncated frame
  }
  ok = ok && frameDone && body.size() == bodySize && input.pos == input.size;
  ZSTD_freeDStream(ds);
  if (!ok) fail(kind);
  std::vector<std::uint8_t> result;
  result.swap(body);
  return result;
}

// Reads one object of the expected kind whose uncompressed body may not exceed maxBody bytes and returns
// its body; bytesRead receives the bytes consumed.
std::vector<std::uint8_t> readObject(std::istream& in, Kind kind, std::size_t maxBody, bool secret,
                                     std::size_t& bytesRead) {
  ObjectHeader h = readHeader(in, kind, maxBody, false);
  auto body = readPayload(in, kind, h, secret);
  bytesRead = headerBytes + h.storedSize;
  return body;
}

// Checks and expansions of a key's words. They run over the engine's threads while the reading goes on (the
// reading is sequential, the work on what was read need not be), from the moment the object being built keeps
// the key (commit): a task holds pointers into the key's buffers, which stay where they are while the object is
// built (moves keep them). Work added for a key whose reading then fails is dropped with it, unrun.
class DeferredWork {
public:
  DeferredWork() = default;
  DeferredWork(const DeferredWork&) = delete;
  DeferredWork& operator=(const DeferredWork&) = delete;
  ~DeferredWork() { close(); }

  void add(std::function<void()> task) { staged_.push_back(std::move(task)); }

  // Hands the work added since the last call to the threads.
  void commit() {
    if (staged_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& task : staged_) queue_.push_back(std::move(task));
    }
    staged_.clear();
    // With one thread, inside a parallel loop, or where the system refuses a thread (a process limit reached: a
    // sound file had been refused with the system's bare message), everything runs at the end.
    if (Parallel::getThreadCount() <= 1 || Parallel::insideParallel() || noRunner_) return;
    if (!runner_.joinable()) {
      try {
        runner_ = std::thread([this] { drain(); });
      } catch (const std::system_error&) {
        noRunner_ = true;
        return;
      }
    }
    ready_.notify_one();
  }

  // Commits what is left, waits for all of it and rethrows the first failure.
  void run() {
    commit();
    close();
    std::vector<std::function<void()>> rest;
    rest.swap(queue_);
    runBatch(rest);
    if (error_) std::rethrow_exception(error_);
  }

private:
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::vector<std::function<void()>> batch;
      batch.swap(queue_);
      lock.unlock();
      runBatch(batch);
      lock.lock();
    }
  }

  // Has the runner finish what is queued, then end; without a runner the queue waits for run().
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    if (runner_.joinable()) runner_.join();
  }

  void runBatch(std::vector<std::function<void()>>& batch) {
    if (batch.empty() || failed_.load()) return;
    try {
      Parallel::parallelFor(0, batch.size(), [&](std::size_t i) {
        if (!failed_.load(std::memory_order_relaxed)) batch[i]();
      });
    } catch (...) {
      if (!failed_.exchange(true)) error_ = std::current_exception();
    }
  }

  std::vector<std::function<void()>> staged_;
  std::vector<std::function<void()>> queue_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool closing_ = false;
  std::thread runner_;
  bool noRunner_ = false;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

// --- bodies ---
// The body readers and writers are templates over where the bytes go or come from: a byte buffer
// (compressed objects), a stream (uncompressed ones, read and written in place), or a size counter.

template <class W>
void writeId(W& w, const ParmsId& id) {
  for (std::uint64_t v : id) w.u64(v);
}

template <class R>
ParmsId readId(R& r) {
  ParmsId id;
  for (auto& v : id) v = r.u64();
  return id;
}

void checkResidues(const CkksContext& ctx, const std::uint64_t* data, std::size_t N, std::size_t k,
                   std::size_t polys) {
  for (std::size_t p = 0; p < polys; ++p)
    for (std::size_t j = 0; j < k; ++j) {
      std::uint64_t q = ctx.prime(j).value();
      const std::uint64_t* row = data + (p * k + j) * N;
      // Or-ing the comparisons lets the loop run without branches; the rare failure costs nothing extra.
      bool above = false;
      for (std::size_t i = 0; i < N; ++i) above |= row[i] >= q;
      if (above) throw InvalidData{};
    }
}

// Checks the residues now, or, when the caller defers work, later over the threads.
void checkResiduesOf(const CkksContext& ctx, const std::uint64_t* data, std::size_t N, std::size_t k,
                     std::size_t polys, DeferredWork* later) {
  if (!later) {
    checkResidues(ctx, data, N, k, polys);
    return;
  }
  for (std::size_t p = 0; p < polys; ++p)
    later->add([&ctx, row = data + p * k * N, N, k] { checkResidues(ctx, row, N, k, 1); });
}

template <class W>
void writeCiphertextFields(W& w, const Ciphertext& ct) {
  writeId(w, ct.parmsId());
  w.u64(ct.polyDegree());
  w.u64(ct.primeCount());
  w.u64(ct.size());
  w.f64(ct.scale());
  w.u8(ct.isNttForm() ? 1 : 0);
}

template <class W>
void writeCiphertextBody(W& w, const Ciphertext& ct) {
  writeCiphertextFields(w, ct);
  w.words(ct.data(), ct.wordCount());
}

std::size_t ciphertextBodyBytes(std::size_t N, std::size_t k, std::size_t size) { return 32 + 8 * 4 + 1 + 8 * N * k * size; }

// keyLevel: keys live at the key level; data ciphertexts never do.
template <class R>
Ciphertext readCiphertextBody(R& r, const CkksContext& ctx, bool keyLevel, std::size_t requiredSize,
                              DeferredWork* later = nullptr) {
  ParmsId id = readId(r);
  const ContextLevel* level = ctx.findLevel(id);
  if (!level || level->isKeyLevel != keyLevel) throw InvalidData{};
  std::uint64_t N = r.u64(), k = r.u64(), size = r.u64();
  double scale = r.f64();
  std::uint8_t ntt = r.u8();
  if (N != ctx.polyDegree() || k != level->primeCount || ntt != 1) throw InvalidData{};
  if (requiredSize ? size != requiredSize : (size < 2 || size > Serialization::maxCiphertextSize)) throw InvalidData{};
  if (!std::isfinite(scale) || !(scale > 0)) throw InvalidData{};
  if (r.remaining() < 8 * N * k * size) throw InvalidData{};
  Ciphertext ct;
  ct.resize(level->parmsId, level->chainIndex, N, k, size, false);
  r.words(ct.data(), ct.wordCount());
  ct.setScale(scale);
  ct.setNttForm(true);
  checkResiduesOf(ctx, ct.data(), N, k, size, later);
  return ct;
}

std::size_t keySwitchKeyBytes(const CkksContext& ctx) {
  const ContextLevel& key = ctx.keyLevel();
  std::size_t digits = ctx.parameters().dataPrimeCount();
  return 8 + digits * ciphertextBodyBytes(ctx.polyDegree(), key.primeCount, 2);
}

// The seeded form of a key ciphertext: the fields of writeCiphertextBody, the seed of the uniform half,
// and the words of the first polynomial only.
template <class W>
void writeSeededKeyBody(W& w, const Ciphertext& ct, const Seed& seed) {
  writeCiphertextFields(w, ct);
  w.words(seed.data(), seed.size());
  w.words(ct.poly(0), ct.polyWords());
}

template <class R>
Ciphertext readSeededKeyBody(R& r, const CkksContext& ctx, Seed& seed, DeferredWork* later = nullptr) {
  ParmsId id = readId(r);
  const ContextLevel& key = ctx.keyLevel();
  std::uint64_t N = r.u64(), k = r.u64(), size = r.u64();
  double scale = r.f64();
  std::uint8_t ntt = r.u8();
  if (id != key.parmsId || N != ctx.polyDegree() || k != key.primeCount || size != 2 || ntt != 1 ||
      !std::isfinite(scale) || !(scale > 0))
    throw InvalidData{};
  r.words(seed.data(), seed.size());
  if (r.remaining() < 8 * N * k) throw InvalidData{};
  Ciphertext ct;
  ct.resize(key.parmsId, key.chainIndex, N, k, 2, false);
  r.words(ct.poly(0), ct.polyWords());
  ct.setScale(scale);
  ct.setNttForm(true);
  if (later) {
    later->add([&ctx, stored = ct.poly(0), N, k] { checkResidues(ctx, stored, N, k, 1); });
    later->add([&ctx, seed, uniform = ct.poly(1)] { KeyGenerator::expandUniform(ctx, seed, uniform); });
  } else {
    checkResidues(ctx, ct.poly(0), N, k, 1);
    KeyGenerator::expandUniform(ctx, seed, ct.poly(1));
  }
  return ct;
}

// Keys whose every digit has its seed are saved seeded.
bool seedable(const KeySwitchKey& key) { return !key.empty() && key.uniformSeeds().size() == key.digits().size(); }

template <class W>
void writeKeySwitchKey(W& w, const KeySwitchKey& key, bool seeded) {
  w.u64(key.digits().size());
  for (std::size_t d = 0; d < key.digits().size(); ++d) {
    if (seeded)
      writeSeededKeyBody(w, key.digits()[d], key.uniformSeeds()[d]);
    else
      writeCiphertextBody(w, key.digits()[d]);
  }
}

template <class R>
KeySwitchKey readKeySwitchKey(R& r, const CkksContext& ctx, bool seeded, DeferredWork& later) {
  const EncryptionParameters& p = ctx.parameters();
  std::size_t digits = (p.dataPrimeCount() + p.digitPrimeCount() - 1) / p.digitPrimeCount();
  if (r.u64() != digits) throw InvalidData{};
  KeySwitchKey key;
  key.digits().reserve(digits);
  if (seeded) key.uniformSeeds().reserve(digits);
  for (std::size_t d = 0; d < digits; ++d) {
    if (seeded) {
      Seed seed;
      key.digits().push_back(readSeededKeyBody(r, ctx, seed, &later));
      key.uniformSeeds().push_back(seed);
    } else {
      key.digits().push_back(readCiphertextBody(r, ctx, true, 2, &later));
    }
  }
  return key;
}

template <class F>
auto guarded(Kind kind, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const InvalidData&) {
    fail(kind);
  }
}

// Reads one object of a public kind and parses all of its body with parse(reader) (a template over the
// reader); the caller's object is replaced only when everything read is valid. Returns the bytes read.
// An uncompressed body is parsed straight from the stream, into the object's own buffers.
// Kinds with a seeded form also accept it, and parse(reader, bool seeded) says which was read.
template <class T, class F>
std::size_t loadObject(std::istream& in, Kind kind, std::size_t maxBody, T& out, F&& parse) {
  const ObjectHeader h = readHeader(in, kind, maxBody, true);
  auto parseAll = [&](auto& r) {
    T value;
    if constexpr (std::is_invocable_v<F, decltype(r), bool>)
      value = parse(r, h.seeded);
    else if (h.seeded)
      throw InvalidData{};
    else
      value = parse(r);
    r.expectEnd();
    return value;
  };
  T result;
  if (h.compression == Compression::none) {
    result = guarded(kind, [&] {
      StreamReader r(in, h.bodySize);
      return parseAll(r);
    });
  } else {
    auto body = readPayload(in, kind, h, false);
    result = guarded(kind, [&] {
      ByteReader r(body.data(), body.size());
      return parseAll(r);
    });
  }
  out = std::move(result);
  return headerBytes + h.storedSize;
}

} // namespace

// --- parameters ---

std::size_t Serialization::save(const EncryptionParameters& params, std::ostream& out, Compression c) {
  return saveObject(out, Kind::parameters, c, false, [&](auto& w) {
    w.u64(params.polyDegree());
    w.u64(params.primeCount());
    for (std::uint64_t q : params.primes()) w.u64(q);
    w.u64(params.specialPrimeCount());
    w.u64(params.digitPrimeCount());
  });
}

EncryptionParameters Serialization::loadParameters(std::istream& in, std::size_t* bytesRead) {
  constexpr std::size_t maxPrimes = 256;
  std::size_t n = 0;
  auto body = readObject(in, Kind::parameters, 8 * (4 + maxPrimes), false, n);
  return guarded(Kind::parameters, [&] {
    ByteReader r(body.data(), body.size());
    std::uint64_t N = r.u64(), count = r.u64();
    if (count == 0 || count > maxPrimes) throw InvalidData{};
    std::vector<std::uint64_t> primes(count);
    r.words(primes.data(), count);
    std::uint64_t special = r.u64(), digit = r.u64();
    r.expectEnd();
    if (special >= count || digit == 0 || digit > count) throw InvalidData{};
    try {
      EncryptionParameters p(N, primes, special, digit);
      if (bytesRead) *bytesRead = n;
      return p;
    } catch (const std::invalid_argument&) {
      throw InvalidData{};
    }
  });
}

// --- plaintexts ---

std::size_t Serialization::save(const Plaintext& plain, std::ostream& out, Compression c) {
  return saveObject(out, Kind::plaintext, c, false, [&](auto& w) {
    writeId(w, plain.parmsId());
    w.u64(plain.polyDegree());
    w.u64(plain.primeCount());
    w.f64(plain.scale());
    w.u8(plain.isNttForm() ? 1 : 0);
    w.words(plain.data(), plain.wordCount());
  });
}

std::size_t Serialization::load(const CkksContext& ctx, std::istream& in, Plaintext& out) {
  std::size_t N = ctx.polyDegree(), maxK = ctx.topLevel().primeCount;
  return loadObject(in, Kind::plaintext, 32 + 8 * 3 + 1 + 8 * N * maxK, out, [&](auto& r) {
    ParmsId id = readId(r);
    const ContextLevel* level = ctx.findLevel(id);
    if (!level || level->isKeyLevel) throw InvalidData{};
    std::uint64_t degree = r.u64(), k = r.u64();
    double scale = r.f64();
    std::uint8_t ntt = r.u8();
    if (degree != N || k != level->primeCount || ntt != 1 || !std::isfinite(scale) || !(scale > 0))
      throw InvalidData{};
    if (r.remaining() != 8 * N * k) throw InvalidData{};
    Plaintext result;
    result.resize(level->parmsId, N, k);
    r.words(result.data(), result.wordCount());
    checkResidues(ctx, result.data(), N, k, 1);
    result.setScale(scale);
    result.setNttForm(true);
    return result;
  });
}

// --- ciphertexts ---

std::size_t Serialization::save(const Ciphertext& ct, std::ostream& out, Compression c) {
  return saveObject(out, Kind::ciphertext, c, false, [&](auto& w) { writeCiphertextBody(w, ct); });
}

std::size_t Serialization::load(const CkksContext& ctx, std::istream& in, Ciphertext& out) {
  return loadObject(in, Kind::ciphertext,
                    ciphertextBodyBytes(ctx.polyDegree(), ctx.topLevel().primeCount, maxCiphertextSize), out,
                    [&](auto& r) { return readCiphertextBody(r, ctx, false, 0); });
}

// --- secret key ---

std::size_t Serialization::save(const SecretKey& key, std::ostream& out, Compression c) {
  return saveObject(out, Kind::secretKey, c, true, [&](auto& w) {
    writeId(w, key.parmsId());
    w.u64(key.polyDegree());
    w.u64(key.primeCount());
    w.words(key.data(), key.wordCount());
  });
}

std::size_t Serialization::load(const CkksContext& ctx, std::istream& in, SecretKey& out) {
  std::size_t n = 0;
  std::size_t N = ctx.polyDegree(), k = ctx.keyLevel().primeCount;
  auto body = readObject(in, Kind::secretKey, 32 + 16 + 8 * N * k, true, n);
  WipeGuard guard{body, true};
  SecretKey key = guarded(Kind::secretKey, [&] {
    ByteReader r(body.data(), body.size());
    ParmsId id = readId(r);
    if (id != ctx.keyLevel().parmsId || r.u64() != N || r.u64() != k) throw InvalidData{};
    if (r.remaining() != 8 * N * k) throw InvalidData{};
    SecretKey result;
    result.resize(id, N, k);
    r.words(result.data(), result.wordCount());
    checkResidues(ctx, result.data(), N, k, 1);
    return result;
  });
  out = std::move(key);
  return n;
}

// --- public key ---

std::size_t Serialization::save(const PublicKey& key, std::ostream& out, Compression c) {
  const bool seeded = key.uniformSeed().has_value() && !key.empty();
  return saveObject(out, seeded ? Kind::seededPublicKey : Kind::publicKey, c, false, [&](auto& w) {
    if (seeded)
      writeSeededKeyBody(w, key.data(), *key.uniformSeed());
    else
      writeCiphertextBody(w, key.data());
  });
}

std::size_t Serialization::load(const CkksContext& ctx, std::istream& in, PublicKey& out) {
  return loadObject(in, Kind::publicKey, ciphertextBodyBytes(ctx.polyDegree(), ctx.keyLevel().primeCount, 2), out,
                    [&](auto& r, bool seeded) {
                      PublicKey result;
                      if (seeded) {
                        Seed seed;
                        result.data() = readSeededKeyBody(r, ctx, seed);
                        result.uniformSeed() = seed;
                      } else {
                        result.data() = readCiphertextBody(r, ctx, true, 2);
                      }
                      return result;
                    });
}

// --- key-switching keys ---

std::size_t Serialization::save(const RelinKeys& keys, std::ostream& out, Compression c) {
  const bool seeded = seedable(keys.key());
  return saveObject(out, seeded ? Kind::seededRelinKeys : Kind::relinKeys, c, false,
                    [&](auto& w) { writeKeySwitchKey(w, keys.key(), seeded); });
}

std::size_t Serialization::load(const CkksContext& ctx, std::istream& in, RelinKeys& out) {
  return loadObject(in, Kind::relinKeys, keySwitchKeyBytes(ctx), out, [&](auto& r, bool seeded) {
    RelinKeys result;
    DeferredWork later;
    result.key() = readKeySwitchKey(r, ctx, seeded, later);
    later.run();
    return result;
  });
}

std::size_t Serialization::save(const GaloisKeys& keys, std::ostream& out, Compression c) {
  bool seeded = !keys.empty();
  for (const auto& kv : keys.all()) seeded = seeded && seedable(kv.second);
  return saveObject(out, seeded ? Kind::seededGaloisKeys : Kind::galoisKeys, c, false, [&](auto& w) {
    w.u64(keys.size());
    for (const auto& kv : keys.all()) {
      w.u64(kv.first);
      writeKeySwitchKey(w, kv.second, seeded);
    }
  });
}

std::size_t Serialization::load(const CkksContext& ctx, std::istream& in, GaloisKeys& out) {
  std::size_t N = ctx.polyDegree();
  // At most one key per odd element below 2N.
  std::size_t maxBody = 8 + N * (8 + keySwitchKeyBytes(ctx));
  return loadObject(in, Kind::galoisKeys, maxBody, out, [&](auto& r, bool seeded) {
    std::uint64_t count = r.u64();
    if (count > N) throw InvalidData{};
    GaloisKeys result;
    DeferredWork later;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t g = r.u64();
      if (g % 2 == 0 || g >= 2 * N || result.has(g)) throw InvalidData{};
      result.insert(g) = readKeySwitchKey(r, ctx, seeded, later);
      later.commit();
    }
    later.run();
    return result;
  });
}

// --- encapsulation keys ---

std::size_t Serialization::save(const EncapsulationKeys& keys, std::ostream& out, Compression c) {
  const Ciphertext& toSparse = keys.toSparse();
  const bool seeded = seedable(keys.toDense());
  return saveObject(out, Kind::encapsulationKeys, c, false, [&](auto& w) {
    w.u64(keys.hammingWeight());
    w.u64(toSparse.polyDegree());
    w.u64(toSparse.primeCount());
    w.words(toSparse.data(), toSparse.wordCount());
    w.u8(seeded ? 1 : 0);
    writeKeySwitchKey(w, keys.toDense(), seeded);
  });
}

std::size_t Serialization::load(const CkksContext& ctx, std::istream& in, EncapsulationKeys& out) {
  const std::size_t N = ctx.polyDegree();
  const std::size_t special = ctx.parameters().specialPrimeCount();
  const std::size_t dataPrimes = ctx.parameters().dataPrimeCount();
  const std::size_t rows = 1 + special;
  return loadObject(in, Kind::encapsulationKeys, 25 + 8 * 2 * rows * N + keySwitchKeyBytes(ctx), out,
                    [&](auto& r) {
                      std::uint64_t weight = r.u64(), degree = r.u64(), count = r.u64();
                      if (special == 0 || weight == 0 || weight > N || degree != N || count != rows)
                        throw InvalidData{};
                      if (r.remaining() < 8 * 2 * rows * N) throw InvalidData{};
                      EncapsulationKeys result;
                      result.setHammingWeight(weight);
                      Ciphertext& toSparse = result.toSparse();
                      toSparse.resize(ParmsId{}, 0, N, rows, 2, false);
                      toSparse.setNttForm(true);
                      r.words(toSparse.data(), toSparse.wordCount());
                      // Rows: the first prime, then the special primes.
                      for (std::size_t p = 0; p < 2; ++p)
                        for (std::size_t j = 0; j < rows; ++j) {
                          const std::uint64_t q = ctx.prime(j == 0 ? 0 : dataPrimes + j - 1).value();
                          const std::uint64_t* row = toSparse.row(p, j);
                          for (std::size_t i = 0; i < N; ++i)
                            if (row[i] >= q) throw InvalidData{};
                        }
                      const std::uint8_t seeded = r.u8();
                      if (seeded > 1) throw InvalidData{};
                      DeferredWork later;
                      result.toDense() = readKeySwitchKey(r, ctx, seeded == 1, later);
                      later.run();
                      return result;
                    });
}

} // namespace ckks
