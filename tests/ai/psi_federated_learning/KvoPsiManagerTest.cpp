#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <gtest/gtest.h>
#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/KvoPsiManager.h"
#include "ai/psi_federated_learning/PsiMessageCheck.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/ClearBitwiseMockup.h"

namespace ulvarix {
namespace {

const std::vector<uint64_t> SECRET = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

class KvoPsiManagerTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> psiHe = sim::mockup(sim::requirement(16, 12));
  std::shared_ptr<MockupContext> flHe = sim::mockup(sim::requirement(16, 12));

  // Sample j's features are 10 * (j + 1) and 10 * (j + 1) + 1.
  static DoubleTensor sampleData(int samples)
  {
    DoubleTensor data({samples, 2});
    for (int j = 0; j < samples; ++j) {
      data.at(j, 0) = 10 * (j + 1);
      data.at(j, 1) = 10 * (j + 1) + 1;
    }
    return data;
  }

  std::vector<uint64_t> nonce = {0x5eed, 0x1234};

  std::unique_ptr<KvoPsiManager> client(uint8_t id, const std::vector<uint64_t>& uids, uint8_t bits = 8) const
  {
    return std::make_unique<KvoPsiManager>(*psiHe, *flHe, id, uids, sampleData(static_cast<int>(uids.size())),
                                           SECRET, bits, nonce);
  }

  // What the aggregator sees: a client's masked indicator over the source's bins, decrypted.
  DoubleTensor maskedIndicator(const KvoPsiManager& producer, const KvoPsiManager& source, uint8_t sourceId) const
  {
    CTileTensor table(*psiHe), masked(*psiHe);
    std::string tableCheck, answerCheck;
    source.insertToHash(table, tableCheck);
    producer.generateIndicatorVector(sourceId, masked, answerCheck, table, tableCheck);
    return TTEncoder(*psiHe).decryptDecodeDouble(masked);
  }

  void intersectThreeClients(bool checked);
};

TEST_F(KvoPsiManagerTest, ConstructorChecks)
{
  DoubleTensor data({2, 1});
  EXPECT_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2, 3}, data, SECRET, 8), std::runtime_error);
  EXPECT_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, SECRET, 65), std::invalid_argument);
  EXPECT_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, {1}, 8), std::invalid_argument);
  EXPECT_THROW(KvoPsiManager(*psiHe, *flHe, 0, {0, 2}, data, SECRET, 8), std::invalid_argument);
  // Pads derived from two zero words are known to anyone; one zero word alone is a secret like another.
  EXPECT_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, {0, 0}, 8), std::invalid_argument);
  EXPECT_NO_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, {0, 7}, 8));
  // A given nonce has two words: an empty one is not taken for "no nonce".
  for (const std::vector<uint64_t>& nonceWords : {std::vector<uint64_t>{}, {1}, {1, 2, 3}})
    EXPECT_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, SECRET, 8, nonceWords), std::invalid_argument)
        << nonceWords.size();
  // Two zero words are no nonce: a given one must differ, though one zero word is a nonce like another.
  EXPECT_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, SECRET, 8, std::vector<uint64_t>{0, 0}),
               std::invalid_argument);
  EXPECT_NO_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, SECRET, 8, std::vector<uint64_t>{0, 7}));
  EXPECT_NO_THROW(KvoPsiManager(*psiHe, *flHe, 0, {1, 2}, data, SECRET, 8));
}

TEST_F(KvoPsiManagerTest, BuildingBlocks)
{
  auto c = client(1, {5});
  std::vector<size_t> perm;
  for (uint8_t id = 0; id < 20; ++id) {
    c->generateRandomPerm(perm, 2, id);
    EXPECT_EQ(perm, (std::vector<size_t>{1, 0}));
    c->generateRandomPerm(perm, 3, id);
    EXPECT_TRUE(perm == (std::vector<size_t>{1, 2, 0}) || perm == (std::vector<size_t>{2, 0, 1}));
  }
  c->generateRandomPerm(perm, 50, 3);
  std::vector<size_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(sorted[i], i);
    EXPECT_NE(perm[i], i) << "every step moves its element";
  }

  // With one UID there are three bins, and the UID is always placed.
  EXPECT_EQ(c->getNumBins(), 3);
  EXPECT_LT(c->getUidsMapping()[0], 3u);
  for (uint64_t uid : {1ULL, 77ULL, ~0ULL})
    for (size_t k = 0; k < 2; ++k) {
      const int h = c->hash(uid, k, 7);
      EXPECT_GE(h, 0);
      EXPECT_LT(h, 7);
      EXPECT_EQ(h, c->hash(uid, k, 7));
    }

  // A pad of 8 elements uses the first of its two bytes; a pad of 9 the first bit of the second.
  DoubleTensor pad8({8, 1}), pad9({9, 1});
  c->generateOtp(pad8, 4, 1, 2);
  c->generateOtp(pad9, 4, 1, 2);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(pad8.at(i, 0), pad9.at(i, 0));

  DoubleTensor table({2, 8});
  c->uidToBin(table, 1, 0xA5);
  for (int j = 0; j < 8; ++j)
    EXPECT_EQ(table.at(1, j), (0xA5 >> j) & 1);
  EXPECT_THROW(c->uidToBin(table, 1, 256), assert_error);
  EXPECT_THROW(c->uidToBin(table, 2, 1), assert_error);
  DoubleTensor narrow({2, 4});
  EXPECT_THROW(c->uidToBin(narrow, 0, 1), assert_error);

  // A UID wider than uidBits is refused when the client is made, before any table is built.
  try {
    client(2, {3, 256});
    FAIL() << "a 9-bit UID accepted with 8 uidBits";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The UID at position 1 does not fit in uid_bits = 8 (it needs 9 bits); raise uid_bits (at most 64) or "
                           "use smaller UIDs.");
  }
  EXPECT_NO_THROW(client(2, {255, 3}));
  EXPECT_NO_THROW(client(2, {~0ULL}, 64));
}

// A UID held twice is placed once, in one of its candidates, and both its samples read that bin; sets made of
// doubles only, which a bin per copy could almost never hold, are placed under every nonce.
TEST_F(KvoPsiManagerTest, RepeatedUidSharesItsBinAndAThirdIsRefused)
{
  auto c = client(1, {9, 9});
  EXPECT_EQ(c->getUidsMapping()[0], c->getUidsMapping()[1]);
  EXPECT_THROW(client(1, {9, 4, 9, 9}), std::invalid_argument);
  std::vector<uint64_t> doubles;
  for (uint64_t uid = 1; uid <= 30; ++uid)
    doubles.insert(doubles.end(), {uid, uid});
  for (uint64_t session = 1; session <= 20; ++session) {
    KvoPsiManager d(*psiHe, *flHe, 0, doubles, sampleData(60), SECRET, 8, std::vector<uint64_t>{session, 7});
    const size_t bins = static_cast<size_t>(d.getNumBins());
    std::vector<size_t> perm;
    d.generateRandomPerm(perm, bins, 0);
    std::set<size_t> used;
    for (size_t j = 0; j < doubles.size(); j += 2) {
      const size_t bin = d.getUidsMapping()[j];
      EXPECT_EQ(bin, d.getUidsMapping()[j + 1]);
      EXPECT_TRUE(bin == perm[static_cast<size_t>(d.hash(doubles[j], 0, bins))] ||
                  bin == perm[static_cast<size_t>(d.hash(doubles[j], 1, bins))]);
      used.insert(bin);
    }
    EXPECT_EQ(used.size(), 30u) << "two UIDs share a bin";
  }
}

// Every UID lands in one of its two candidate bins, one UID a bin, whatever the set: the sets below hold
// hundreds of UIDs, where placing without eviction into 2n bins left several out.
TEST_F(KvoPsiManagerTest, EveryUidIsPlacedInOneOfItsCandidates)
{
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    std::set<uint64_t> drawn;
    const size_t n = 1 + (seed * 37) % 300;
    for (uint64_t x = seed; drawn.size() < n; x = x * 6364136223846793005ULL + 1442695040888963407ULL)
      drawn.insert(1 + (x >> 40) % 100000);
    const std::vector<uint64_t> uids(drawn.begin(), drawn.end());
    auto c = std::make_unique<KvoPsiManager>(*psiHe, *flHe, static_cast<uint8_t>(seed), uids,
                                             sampleData(static_cast<int>(n)), SECRET, 17, nonce);
    const size_t bins = static_cast<size_t>(c->getNumBins());
    EXPECT_GE(bins, 3 * n);
    EXPECT_LT(bins, 3 * n + KvoPsiManager::tableSizesTried);
    std::vector<size_t> perm;
    c->generateRandomPerm(perm, bins, static_cast<uint8_t>(seed));
    std::set<size_t> used;
    for (size_t j = 0; j < n; ++j) {
      const size_t bin = c->getUidsMapping()[j];
      EXPECT_TRUE(bin == perm[static_cast<size_t>(c->hash(uids[j], 0, bins))] ||
                  bin == perm[static_cast<size_t>(c->hash(uids[j], 1, bins))])
          << "UID " << uids[j];
      used.insert(bin);
    }
    EXPECT_EQ(used.size(), n) << "two UIDs share a bin";
    EXPECT_TRUE(c->getUninsertedUids().empty());
  }
}

// Every client learns which of its samples all clients hold, then moves their data to the first rows: through
// the documented calls, or through the checked ones with every message's check value.
void KvoPsiManagerTest::intersectThreeClients(bool checked)
{
  const std::vector<std::vector<uint64_t>> uids = {{11, 22, 33, 44}, {22, 33, 55}, {33, 22, 66, 77, 88}};
  std::vector<std::unique_ptr<KvoPsiManager>> clients;
  for (size_t c = 0; c < uids.size(); ++c)
    clients.push_back(client(static_cast<uint8_t>(c), uids[c]));
  std::vector<CTileTensor> tables;
  std::vector<std::string> tableChecks;
  for (auto& c : clients) {
    tables.emplace_back(*psiHe);
    tableChecks.emplace_back();
    if (checked) {
      c->insertToHash(tables.back(), tableChecks.back());
      EXPECT_EQ(c->lastMessageCheck(), tableChecks.back());
    } else
      c->insertToHash(tables.back());
  }
  AggregatorPsiManager aggregator(*psiHe, *flHe);
  TTEncoder flEncoder(*flHe);
  int found = 0;
  for (size_t s = 0; s < clients.size(); ++s) {
    std::vector<uint8_t> ids;
    std::vector<CTileTensor> indicators;
    std::vector<std::string> checks;
    for (size_t c = 0; c < clients.size(); ++c) {
      if (c == s)
        continue;
      CTileTensor masked(*psiHe);
      indicators.emplace_back(*flHe);
      ids.push_back(static_cast<uint8_t>(c));
      if (!checked) {
        clients[c]->generateIndicatorVector(static_cast<uint8_t>(s), masked, tables[s]);
        // An answer to a table that came unchecked gets no check value; a re-ordering without one makes none.
        EXPECT_THROW(clients[c]->lastMessageCheck(), std::runtime_error);
        aggregator.rearrangeIndicatorVector(indicators.back(), masked, clients[s]->getUidsMapping());
        EXPECT_THROW(aggregator.lastMessageCheck(), std::runtime_error);
        continue;
      }
      std::string answerCheck;
      clients[c]->generateIndicatorVector(static_cast<uint8_t>(s), masked, answerCheck, tables[s], tableChecks[s]);
      EXPECT_EQ(clients[c]->lastMessageCheck(), answerCheck);
      checks.emplace_back();
      aggregator.rearrangeIndicatorVector(indicators.back(), checks.back(), masked, answerCheck,
                                          clients[s]->getUidsMapping());
      EXPECT_EQ(aggregator.lastMessageCheck(), checks.back());
    }
    CTileTensor finalIndicator(*flHe);
    if (checked)
      clients[s]->multiplyIndicatorVectors(finalIndicator, ids, indicators, checks);
    else
      clients[s]->multiplyIndicatorVectors(finalIndicator, ids, indicators);
    const DoubleTensor result = flEncoder.decryptDecodeDouble(finalIndicator);
    for (size_t j = 0; j < uids[s].size(); ++j) {
      const uint64_t uid = uids[s][j];
      const bool inAll = uid == 22 || uid == 33;
      EXPECT_NEAR(result.at(static_cast<int>(j), 0), inAll ? 1.0 : 0.0, 1e-3) << "client " << s << " uid " << uid;
      found += inAll ? 1 : 0;
    }

    CTileTensor compacted(*flHe);
    clients[s]->compaction(compacted, finalIndicator);
    const DoubleTensor rows = flEncoder.decryptDecodeDouble(compacted);
    const int n = static_cast<int>(uids[s].size());
    ASSERT_EQ(rows.getShape(), (std::vector<int>{n, 2}));
    int r = 0;
    for (int j = 0; j < n; ++j)
      if (result.at(j, 0) > 0.5) {
        EXPECT_NEAR(rows.at(r, 0), 10 * (j + 1), 1e-3) << "client " << s << " row " << r;
        EXPECT_NEAR(rows.at(r, 1), 10 * (j + 1) + 1, 1e-3) << "client " << s << " row " << r;
        ++r;
      }
    for (; r < n; ++r)
      EXPECT_NEAR(rows.at(r, 0) * rows.at(r, 0) + rows.at(r, 1) * rows.at(r, 1), 0, 1e-3) << "client " << s;
  }
  EXPECT_EQ(found, 6) << "every client finds both common UIDs";
}

TEST_F(KvoPsiManagerTest, ThreeClientsIntersect)
{
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    intersectThreeClients(checked);
  }
}

TEST_F(KvoPsiManagerTest, ThreeClientsIntersectThroughBitwiseGates)
{
  auto bitwise = std::make_shared<sim::BitwiseMockupContext>();
  bitwise->init(sim::requirement(16, 12));
  psiHe = bitwise;
  for (bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "unchecked");
    intersectThreeClients(checked);
  }
}

// The aggregator decrypts every masked message. Two indicators of one producer, for two receivers or for one
// receiver in two sessions, must not XOR to the XOR of the clear indicators.
TEST_F(KvoPsiManagerTest, NoTwoMessagesShareAPad)
{
  const std::vector<uint64_t> producerUids = {3, 5, 7, 9, 11, 13, 15, 17};
  const std::vector<uint64_t> uids1 = {3, 4, 5, 6, 7, 8, 9, 10}, uids2 = {11, 12, 13, 14, 15, 16, 17, 18};
  auto producer = client(0, producerUids);
  auto r1 = client(1, uids1), r2 = client(2, uids2);
  // Bins compared across the two receivers' tables: those both have.
  const int bins = std::min(r1->getNumBins(), r2->getNumBins());
  // The clear indicator, unmasked with the producer's pad for that receiver, and checked bin by bin.
  auto clearIndicator = [&](const KvoPsiManager& p, const DoubleTensor& masked, const KvoPsiManager& receiver,
                            uint8_t receiverId, const std::vector<uint64_t>& uids) {
    const int receiverBins = receiver.getNumBins();
    DoubleTensor pad({receiverBins, 1});
    p.generateOtp(pad, 0, receiverId, 2);
    std::vector<long> res(receiverBins);
    for (int b = 0; b < receiverBins; ++b) {
      // Every bin is a bit, an empty one too, and only a bin of a common UID unmasks to 1.
      EXPECT_TRUE(masked.at(b, 0) == 0 || masked.at(b, 0) == 1) << "bin " << b << ": " << masked.at(b, 0);
      res[b] = std::lround(masked.at(b, 0)) ^ std::lround(pad.at(b, 0));
    }
    for (size_t j = 0; j < uids.size(); ++j)
      EXPECT_EQ(res[receiver.getUidsMapping()[j]],
                std::find(producerUids.begin(), producerUids.end(), uids[j]) != producerUids.end() ? 1 : 0);
    return res;
  };
  const DoubleTensor m1 = maskedIndicator(*producer, *r1, 1), m2 = maskedIndicator(*producer, *r2, 2);
  const std::vector<long> c1 = clearIndicator(*producer, m1, *r1, 1, uids1);
  const std::vector<long> c2 = clearIndicator(*producer, m2, *r2, 2, uids2);
  // The empty bins included, exactly the bins of the common UIDs 3, 5, 7 and 9 unmask to 1.
  int ones = 0;
  for (long bit : c1)
    ones += static_cast<int>(bit);
  EXPECT_EQ(ones, 4);
  int differing = 0;
  for (int b = 0; b < bins; ++b)
    differing += (std::lround(m1.at(b, 0)) ^ std::lround(m2.at(b, 0))) != (c1[b] ^ c2[b]) ? 1 : 0;
  EXPECT_GE(differing, 3) << "two indicators of one producer cancel each other's pads";

  // The same producer and receiver in another session: fresh pads and permutations, the same intersection.
  nonce = {0x5eed, 0x1235};
  auto producer2 = client(0, producerUids);
  auto r1Again = client(1, uids1);
  const DoubleTensor again = maskedIndicator(*producer2, *r1Again, 1);
  const std::vector<long> cAgain = clearIndicator(*producer2, again, *r1Again, 1, uids1);
  int padDiff = 0;
  for (int b = 0; b < std::min(r1->getNumBins(), r1Again->getNumBins()); ++b)
    padDiff += (std::lround(m1.at(b, 0)) ^ std::lround(again.at(b, 0))) != (c1[b] ^ cAgain[b]) ? 1 : 0;
  EXPECT_GE(padDiff, 3) << "two sessions share pads";
  std::vector<size_t> perm1, perm2;
  producer->generateRandomPerm(perm1, 64, 1);
  producer2->generateRandomPerm(perm2, 64, 1);
  EXPECT_NE(perm1, perm2);
}

// An aggregator that sends a second table under a source's id would get a second answer under the same pad:
// the XOR of the two answers is the XOR of the clear indicators. A source is answered once; the same table
// again gets the same bytes. Another client's table under the source's id is refused by its check value.
TEST_F(KvoPsiManagerTest, EachSourceIsAnsweredOnce)
{
  auto source = client(0, {3, 5, 7, 9});
  auto forger = client(2, {3, 4, 6, 8});
  // A client that holds the secret and says it is client 0 makes a second, valid table of client 0.
  auto secondSource = client(0, {3, 4, 6, 8});
  auto producer = client(1, {5, 9, 11});
  CTileTensor table(*psiHe), second(*psiHe), forged(*psiHe), first(*psiHe), again(*psiHe), refused(*psiHe);
  std::string tableCheck, secondCheck, forgedCheck, firstCheck, againCheck, refusedCheck;
  source->insertToHash(table, tableCheck);
  secondSource->insertToHash(second, secondCheck);
  forger->insertToHash(forged, forgedCheck);
  producer->generateIndicatorVector(0, first, firstCheck, table, tableCheck);
  producer->generateIndicatorVector(0, again, againCheck, table, tableCheck);
  std::ostringstream firstBytes, againBytes;
  first.save(firstBytes);
  again.save(againBytes);
  EXPECT_EQ(firstBytes.str(), againBytes.str());
  EXPECT_EQ(firstCheck, againCheck);
  try {
    producer->generateIndicatorVector(0, refused, refusedCheck, second, secondCheck);
    FAIL() << "a second table of client 0 was answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("already answered"), std::string::npos) << e.what();
  }
  EXPECT_THROW(producer->generateIndicatorVector(0, refused, refusedCheck, forged, forgedCheck),
               std::invalid_argument);
  // Unchecked, another client's table under the source's id is a second table of the source.
  EXPECT_THROW(producer->generateIndicatorVector(0, refused, forged), std::runtime_error);
  // Other sources are answered as before.
  EXPECT_NO_THROW(producer->generateIndicatorVector(2, refused, refusedCheck, forged, forgedCheck));
}

// A client's own table, unmasked under its own pad, would mark every bin it holds: refused where the answer is
// asked for, on both routes, as is the id check values use for every client.
TEST_F(KvoPsiManagerTest, AnswersTheOtherClientsOnly)
{
  auto source = client(0, {3, 5, 7, 9});
  auto producer = client(1, {5, 9, 11});
  CTileTensor table(*psiHe), own(*psiHe), out(*psiHe);
  std::string tableCheck, ownCheck, outCheck;
  source->insertToHash(table, tableCheck);
  producer->insertToHash(own, ownCheck);
  EXPECT_THROW(producer->generateIndicatorVector(1, out, own), std::invalid_argument);
  EXPECT_THROW(producer->generateIndicatorVector(1, out, outCheck, own, ownCheck), std::invalid_argument);
  EXPECT_THROW(producer->generateIndicatorVector(0, out, own), std::invalid_argument);
  EXPECT_THROW(producer->generateIndicatorVector(0, out, outCheck, own, ownCheck), std::invalid_argument);
  EXPECT_THROW(producer->generateIndicatorVector(PsiMessageCheck::everyClient, out, table), std::invalid_argument);
  EXPECT_THROW(client(PsiMessageCheck::everyClient, {1}), std::invalid_argument);
  EXPECT_EQ(producer->lastMessageCheck(), ownCheck);
  // Source 0 was not answered by any refused call: its table is answered now.
  producer->generateIndicatorVector(0, out, outCheck, table, tableCheck);
  std::vector<CTileTensor> indicators;
  std::vector<std::string> checks(1);
  indicators.emplace_back(*flHe);
  AggregatorPsiManager(*psiHe, *flHe)
      .rearrangeIndicatorVector(indicators.back(), checks.back(), out, outCheck, source->getUidsMapping());
  CTileTensor finalIndicator(*flHe);
  EXPECT_THROW(source->multiplyIndicatorVectors(finalIndicator, {PsiMessageCheck::everyClient}, indicators),
               std::invalid_argument);
  source->multiplyIndicatorVectors(finalIndicator, {1}, indicators, checks);
  const DoubleTensor result = TTEncoder(*flHe).decryptDecodeDouble(finalIndicator);
  const double expected[] = {0, 1, 0, 1};
  for (int j = 0; j < 4; ++j)
    EXPECT_NEAR(result.at(j, 0), expected[j], 1e-3) << j;
}

TEST_F(KvoPsiManagerTest, SamplesOfARepeatedUidAreBothInTheIntersection)
{
  auto s = client(0, {9, 9, 4});
  auto c = client(1, {9});
  // The diagnostics at every level run along.
  s->setVerbosity(VERBOSITY_EXTRA_DETAILED);
  c->setVerbosity(VERBOSITY_EXTRA_DETAILED);
  testing::internal::CaptureStdout();
  EXPECT_EQ(s->getNumDroppedSamples(), 0u);
  CTileTensor table(*psiHe), masked(*psiHe);
  std::string tableCheck, answerCheck;
  s->insertToHash(table, tableCheck);
  c->generateIndicatorVector(0, masked, answerCheck, table, tableCheck);
  AggregatorPsiManager aggregator(*psiHe, *flHe);
  std::vector<CTileTensor> indicators;
  std::vector<std::string> checks(1);
  indicators.emplace_back(*flHe);
  aggregator.rearrangeIndicatorVector(indicators.back(), checks.back(), masked, answerCheck, s->getUidsMapping());
  CTileTensor finalIndicator(*flHe);
  s->multiplyIndicatorVectors(finalIndicator, {1}, indicators, checks);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* expected : {"Running KvoPsiManager::insertToHash...\n\n", "UIDs after XORing with OTP",
                               "Unmasked hash table", "After multiply over dim", "Unmasked indicators vector"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected;
  // Tables, pads and indicators are described by their sizes only: no line holds a value of them.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find(": [");
    if (open == std::string::npos) {
      EXPECT_TRUE(line.empty() || line.rfind("Running ", 0) == 0) << line;
      continue;
    }
    EXPECT_EQ(line.find_first_not_of("0123456789, ]", open + 3), std::string::npos) << line;
  }
  const DoubleTensor result = TTEncoder(*flHe).decryptDecodeDouble(finalIndicator);
  EXPECT_NEAR(result.at(0, 0), 1.0, 1e-3);
  EXPECT_NEAR(result.at(1, 0), 1.0, 1e-3);
  EXPECT_NEAR(result.at(2, 0), 0.0, 1e-3);
}

TEST_F(KvoPsiManagerTest, IndicatorShapesAndAggregatorChecks)
{
  auto c = client(0, {1, 2, 3});
  TTShape good;
  good.addDim(TTDim(3, 16, 1, false, true));
  good.addDim(TTDim(1, 1));
  EXPECT_NO_THROW(c->validateIndicatorVectorShape(good, true));
  TTShape other;
  other.addDim(TTDim(4, 16, 1, false, true));
  other.addDim(TTDim(1, 1));
  EXPECT_NO_THROW(c->validateIndicatorVectorShape(other, false));
  EXPECT_THROW(c->validateIndicatorVectorShape(other, true), std::runtime_error);
  TTShape plainDim0;
  plainDim0.addDim(TTDim(3, 16));
  plainDim0.addDim(TTDim(1, 1));
  EXPECT_THROW(c->validateIndicatorVectorShape(plainDim0, false), std::runtime_error);

  CTileTensor res(*flHe);
  EXPECT_THROW(c->multiplyIndicatorVectors(res, {}, {}, {}), std::invalid_argument);

  // Identity and repeated mappings copy bins; a mapping past the indicator is refused.
  TTEncoder psiEncoder(*psiHe);
  DoubleTensor bins({6, 1});
  for (int i = 0; i < 6; ++i)
    bins.at(i, 0) = i % 2;
  TTShape binShape;
  binShape.addDim(TTDim(6, 16, 1, false, true));
  binShape.addDim(TTDim(1, 1));
  CTileTensor indicator(*psiHe);
  psiEncoder.encodeEncrypt(indicator, binShape, bins);
  // The aggregator cannot verify an answer's MAC (it lacks the secret): it checks the digest and the size.
  auto answerCheck = [&]() {
    PsiMessageCheck check;
    check.role = PsiMessageCheck::ANSWER;
    check.bins = 6;
    check.contentDigest = PsiMessageCheck::digestOf(indicator);
    return check.toBytes();
  };
  AggregatorPsiManager aggregator(*psiHe, *flHe);
  CTileTensor out(*flHe);
  std::string outCheck;
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(out, outCheck, indicator, "", {0}), std::invalid_argument);
  aggregator.rearrangeIndicatorVector(out, outCheck, indicator, answerCheck(), {0, 1, 2, 3});
  const DoubleTensor identity = TTEncoder(*flHe).decryptDecodeDouble(out);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(identity.at(i, 0), i % 2, 1e-6);
  aggregator.rearrangeIndicatorVector(out, outCheck, indicator, answerCheck(), {1, 1, 0});
  const DoubleTensor repeated = TTEncoder(*flHe).decryptDecodeDouble(out);
  EXPECT_NEAR(repeated.at(0, 0), 1, 1e-6);
  EXPECT_NEAR(repeated.at(1, 0), 1, 1e-6);
  EXPECT_NEAR(repeated.at(2, 0), 0, 1e-6);
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(out, outCheck, indicator, answerCheck(), {6}),
               std::invalid_argument);
  // Bins are rounded to bits; a bin that is no bit is not a client's answer.
  bins.at(1, 0) = 0.9;
  bins.at(2, 0) = 2;
  const std::string staleCheck = answerCheck();
  psiEncoder.encodeEncrypt(indicator, binShape, bins);
  // The check value of the tensor before is another tensor's.
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(out, outCheck, indicator, staleCheck, {1}), std::invalid_argument);
  aggregator.rearrangeIndicatorVector(out, outCheck, indicator, answerCheck(), {1});
  EXPECT_EQ(TTEncoder(*flHe).decryptDecodeDouble(out).at(0, 0), 1);
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(out, outCheck, indicator, answerCheck(), {0, 2}),
               std::runtime_error);
}

TEST_F(KvoPsiManagerTest, CompactionMatchesAClearCompaction)
{
  const std::vector<uint64_t> uids = {5, 6, 7, 8, 9};
  auto c = client(0, uids);
  TTEncoder flEncoder(*flHe, NONE);
  const DoubleTensor data = sampleData(5);
  for (const std::vector<int>& marks :
       {std::vector<int>{1, 0, 1, 1, 0}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 1}, {1, 0, 0, 0, 0}}) {
    DoubleTensor ind({5, 1});
    std::vector<std::vector<double>> expected;
    for (int j = 0; j < 5; ++j) {
      ind.at(j, 0) = marks[static_cast<size_t>(j)];
      if (marks[static_cast<size_t>(j)])
        expected.push_back({data.at(j, 0), data.at(j, 1)});
    }
    while (expected.size() < 5)
      expected.push_back({0, 0});
    CTileTensor indicator(*flHe);
    TTShape shape;
    shape.addDim(TTDim(5, 16, 1, false, true));
    shape.addDim(TTDim(1, 1));
    flEncoder.encodeEncrypt(indicator, shape, ind);
    CTileTensor out(*flHe);
    c->compaction(out, indicator);
    const DoubleTensor rows = flEncoder.decryptDecodeDouble(out);
    ASSERT_EQ(rows.getShape(), (std::vector<int>{5, 2}));
    for (int r = 0; r < 5; ++r)
      for (int f = 0; f < 2; ++f)
        EXPECT_NEAR(rows.at(r, f), expected[static_cast<size_t>(r)][static_cast<size_t>(f)], 1e-3)
            << "marks " << marks[0] << marks[1] << marks[2] << marks[3] << marks[4] << " row " << r;
  }

  // A single sample stays in row 0 when marked and leaves a zero row otherwise.
  auto one = client(1, {5});
  for (double mark : {1.0, 0.0}) {
    CTileTensor indicator(*flHe);
    TTShape shape;
    shape.addDim(TTDim(1, 16, 1, false, true));
    shape.addDim(TTDim(1, 1));
    DoubleTensor ind({1, 1});
    ind.at(0, 0) = mark;
    flEncoder.encodeEncrypt(indicator, shape, ind);
    CTileTensor out(*flHe);
    one->compaction(out, indicator);
    const DoubleTensor rows = flEncoder.decryptDecodeDouble(out);
    ASSERT_EQ(rows.getShape(), (std::vector<int>{1, 2}));
    EXPECT_NEAR(rows.at(0, 0), 10 * mark, 1e-3);
    EXPECT_NEAR(rows.at(0, 1), 11 * mark, 1e-3);
  }

  // Compacting n samples takes n + 1 levels: 11 samples fit the 12 of a fresh indicator, 12 are refused
  // before anything is built, with the depth they need.
  for (int samples : {11, 12}) {
    std::vector<uint64_t> many;
    for (int j = 1; j <= samples; ++j)
      many.push_back(static_cast<uint64_t>(j));
    auto big = client(2, many);
    CTileTensor indicator(*flHe);
    TTShape shape;
    shape.addDim(TTDim(samples, 16, 1, false, true));
    shape.addDim(TTDim(1, 1));
    DoubleTensor ones({samples, 1});
    for (int j = 0; j < samples; ++j)
      ones.at(j, 0) = 1;
    flEncoder.encodeEncrypt(indicator, shape, ones);
    ASSERT_EQ(indicator.getChainIndex(), 12);
    EXPECT_EQ(KvoPsiManager::compactionDepth(samples), samples + 1);
    CTileTensor out(*flHe);
    if (samples == 11) {
      big->compaction(out, indicator);
      EXPECT_NEAR(flEncoder.decryptDecodeDouble(out).at(10, 1), 10 * 11 + 1, 1e-3);
      continue;
    }
    try {
      big->compaction(out, indicator);
      FAIL() << "compaction of 12 samples at chain index 12";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("compacting 12 samples needs a multiplication depth of 13"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(KvoPsiManager::compactionDepth(1), 2);

  // An indicator of another client's sample count is refused.
  CTileTensor wrong(*flHe);
  TTShape shape;
  shape.addDim(TTDim(4, 16, 1, false, true));
  shape.addDim(TTDim(1, 1));
  flEncoder.encodeEncrypt(wrong, shape, DoubleTensor({4, 1}));
  CTileTensor out(*flHe);
  EXPECT_THROW(c->compaction(out, wrong), std::runtime_error);
}

} // namespace
} // namespace ulvarix
