// Test-only entry points of the AES property tests: the converter's modes and the number extraction, which the
// shipped module reaches only through its default CTR route and a model's packing. Every result is decrypted
// here and returned as plain numbers, for comparison with an independent clear computation.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/aes/AesBitwiseHTable.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/NumbersExtractor.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

std::vector<uint8_t> bytesOfPy(const py::bytes& b)
{
  const std::string s = b;
  return std::vector<uint8_t>(s.begin(), s.end());
}

using Numbers = std::vector<std::vector<std::vector<double>>>;

// A tile of the server's context, decrypted by the client's: through its saved form where the two differ.
std::vector<double> decryptOnClient(const HeContext& client, const CTile& t)
{
  if (&t.getHeContext() == &client)
    return Encoder(client).decryptDecodeDouble(t);
  std::stringstream buf;
  t.save(buf);
  CTile loaded(client);
  loaded.load(buf);
  return Encoder(client).decryptDecodeDouble(loaded);
}

Numbers decryptAll(const HeContext& client, const std::vector<std::vector<std::shared_ptr<CTile>>>& batches)
{
  Numbers res;
  for (const auto& batch : batches) {
    res.emplace_back();
    for (const auto& t : batch)
      res.back().push_back(decryptOnClient(client, *t));
  }
  return res;
}

} // namespace

void bindAesTestSupport(py::module_& m)
{
  // ECB (ecb set), CTR (tag None) or GCM (with an H table just large enough for the blocks): the numbers per batch,
  // per position in the block, per slot, and the GCM verdict per slot. With a server context (the client's saved
  // without its secret key), the key and the H table are encrypted and the cipher runs there, and the client's
  // context decrypts what comes back.
  m.def(
      "aes_decrypt",
      [](const HeContext& he, const py::bytes& plainKey, const py::bytes& iv, const std::vector<py::bytes>& blocks,
         const NumberConfig& config, const std::optional<py::bytes>& tag, bool ecb, const HeContext* server) {
        std::vector<std::vector<uint8_t>> raw;
        for (const auto& b : blocks)
          raw.push_back(bytesOfPy(b));
        py::gil_scoped_release unlocked;
        const HeContext& runner = server != nullptr ? *server : he;
        AesKey key(runner);
        key.heEncrypt(bytesOfPy(plainKey), false);
        AesConverter conv(runner, key);
        std::optional<std::vector<double>> verdict;
        Numbers numbers;
        if (ecb) {
          numbers = decryptAll(he, conv.decryptAesEcb(raw, config));
        } else if (!tag.has_value()) {
          numbers = decryptAll(he, conv.decryptAesCtr(bytesOfPy(iv), raw, config));
        } else {
          auto table = std::make_shared<AesHTable>(runner);
          table->heEncrypt(bytesOfPy(plainKey), static_cast<unsigned>(raw.size()));
          conv.setHTable(table);
          CTile result(runner);
          numbers = decryptAll(he, conv.decryptAesGcm(result, bytesOfPy(iv), raw, bytesOfPy(*tag), config));
          verdict = decryptOnClient(he, result);
        }
        return std::make_pair(numbers, verdict);
      },
      py::arg("he"), py::arg("plain_key"), py::arg("iv"), py::arg("blocks"), py::arg("number_config"),
      py::arg("tag") = py::none(), py::arg("ecb") = false, py::arg("server") = nullptr);

  // GCM's fold of its tag hash over the slots, as the tag check runs it: GHASH values (one block per slot, GCM bit
  // order: bit i is bit 7 - i % 8 of byte i / 8) encrypted at a chain index, every slot becoming the XOR of all.
  // Returns the 128 bit tiles, each per slot: after the fold, where the check cleans them, and after that cleaning.
  // With a server context, the values are encrypted and folded there.
  m.def(
      "ghash_fold",
      [](const HeContext& he, const std::vector<py::bytes>& blocks, int chainIndex, const HeContext* server) {
        std::vector<std::vector<uint8_t>> raw;
        for (const auto& b : blocks)
          raw.push_back(bytesOfPy(b));
        py::gil_scoped_release unlocked;
        AesBitwiseHTable hash(server != nullptr ? *server : he);
        hash.heEncrypt(raw, chainIndex, false);
        hash.rotateAndXorInplace();
        auto bits = [&he, &hash] {
          std::vector<std::vector<double>> res;
          for (int i = 0; i < 128; ++i)
            res.push_back(decryptOnClient(he, *hash.getBitByByte(i / 8, i % 8)));
          return res;
        };
        auto folded = bits();
        hash.refresh(1);
        return std::make_pair(folded, bits());
      },
      py::arg("he"), py::arg("blocks"), py::arg("chain_index"), py::arg("server") = nullptr);

  // Bit ciphertexts (bits[i][slot], least significant first, numbers one after another) encrypted at a chain
  // index, extracted into numbers: per number position, per slot.
  m.def(
      "extract_numbers",
      [](const HeContext& he, const std::vector<std::vector<double>>& bits, const NumberConfig& config,
         int chainIndex) {
        py::gil_scoped_release unlocked;
        Encoder enc(he);
        NumbersExtractor::Bits tiles;
        for (const auto& b : bits) {
          tiles.push_back(std::make_shared<CTile>(he));
          enc.encodeEncrypt(*tiles.back(), b, chainIndex);
        }
        std::vector<std::vector<double>> res;
        for (const auto& t : NumbersExtractor::extract(tiles, config))
          res.push_back(enc.decryptDecodeDouble(*t));
        return res;
      },
      py::arg("he"), py::arg("bits"), py::arg("number_config"), py::arg("chain_index"));
}

} // namespace ulvarix
