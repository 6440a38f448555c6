// Writes the fuzz harnesses' starting points: the saved contexts they load objects into
// (fuzz/contexts) and one small valid input per loader (fuzz/corpus/NAME/). Run it again when a saved
// form changes: `ninja -C build make_fuzz_seeds && build/make_fuzz_seeds` (it replaces both folders).
#include <H5Cpp.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "FuzzSupport.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/NnTestNetworks.h"
#include "ai/nn/OnnxTestUtils.h"
#include "hebase/TestUtils.h"
#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/serial/Serialization.h"
#include "circuit/Circuit.h"
#include "db/Field.h"
#include "db/Table.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace ulvarix;
using namespace ulvarix::er;
using namespace ulvarix::fuzz;
namespace fs = std::filesystem;

namespace {

// Takes the parent of the context folder, so the two folders sit side by side: fuzz/contexts gives
// fuzz/corpus.
const fs::path corpusDir = fs::path(ULVARIX_FUZZ_CONTEXT_DIR).parent_path() / "corpus";

/// Writes one seed: the harness's selector byte (when it has one), then the bytes.
void seed(const std::string& harness, const std::string& name, int selector, const std::string& bytes)
{
  fs::create_directories(corpusDir / harness);
  std::ofstream out(corpusDir / harness / name, std::ios::binary);
  // A negative selector means that the harness takes the whole input, so no byte goes in front.
  // Otherwise the byte is the loader's own number: selector() takes it modulo n, which leaves a
  // number below n as it is.
  if (selector >= 0)
    out.put(static_cast<char>(selector));
  out << bytes;
}

// Saved without compression, so changing a byte of the seed changes the object's own data rather
// than a compressed stream.
template <typename T>
std::string engineSaved(const T& obj)
{
  std::ostringstream out;
  ckks::Serialization::save(obj, out, ckks::Compression::none);
  return out.str();
}

// Reads in binary mode, so the seed holds the file's exact bytes. A file that cannot be opened
// gives an empty string, not an exception.
std::string fileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fills a tensor of the given sizes with distinct multiples of 0.25: sizes {2, 2} give 0.25, 0.5,
// 0.75 and 1.
DoubleTensor counting(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = 0.25 * static_cast<double>(i + 1);
  t.init(vals, false);
  return t;
}

// One stream holds three values, each after its own int16: 0 before the string, 1 before the
// double vector, 5 before the string vector.
void binaryIoSeeds()
{
  std::ostringstream a;
  BinIoUtils::writeInt16(a, 0);
  BinIoUtils::writeString(a, "name");
  BinIoUtils::writeInt16(a, 1);
  BinIoUtils::writeDoubleVector(a, {1.5, -2});
  BinIoUtils::writeInt16(a, 5);
  BinIoUtils::writeStringVector(a, {"a", "bc"});
  seed("BinaryIo", "mixed", -1, a.str());
}

// The selector numbers 0 to 6 below must stay equal to the case labels in the EngineSerialization
// harness, or a seed would be read as a different type.
void engineSeeds()
{
  // Points at the static engine context without owning it: the aliasing constructor gets an empty
  // owner, so dropping the last copy deletes nothing.
  std::shared_ptr<const ckks::CkksContext> ctx(std::shared_ptr<const ckks::CkksContext>(), &engineContext());
  ckks::KeyGenerator keygen(ctx, ckks::Seed{1, 2, 3});
  ckks::PublicKey pk;
  keygen.createPublicKey(pk);
  ckks::RelinKeys rk;
  keygen.createRelinKeys(rk);
  ckks::GaloisKeys gk;
  keygen.createGaloisKeysForSteps({1}, gk);
  ckks::Encoder encoder(ctx);
  ckks::Plaintext pt;
  encoder.encode(std::vector<std::complex<double>>{{1, 2}, {3, 4}}, ctx->level(0).parmsId, 1 << 20, pt);
  ckks::Ciphertext ct;
  ckks::Encryptor(ctx, pk).encrypt(pt, ct);
  seed("EngineSerialization", "parameters", 0, engineSaved(ctx->parameters()));
  seed("EngineSerialization", "plaintext", 1, engineSaved(pt));
  seed("EngineSerialization", "ciphertext", 2, engineSaved(ct));
  seed("EngineSerialization", "secret_key", 3, engineSaved(keygen.secretKey()));
  seed("EngineSerialization", "public_key", 4, engineSaved(pk));
  seed("EngineSerialization", "relin_keys", 5, engineSaved(rk));
  seed("EngineSerialization", "galois_keys", 6, engineSaved(gk));
}

// Both contexts start out uninitialized, and makeContexts calls init on them. The seed functions
// make their objects with these instances, because the harnesses load them into the contexts saved
// from the same ones.
struct Contexts
{
  std::shared_ptr<MockupContext> mockup = std::make_shared<MockupContext>();
  std::shared_ptr<SealCkksContext> seal = std::make_shared<SealCkksContext>();
};

/// Builds the harnesses' contexts and saves them without rotation or relinearization keys (small).
Contexts makeContexts()
{
  Contexts res;
  // The real back end's smallest ring has 512 slots.
  HeConfigRequirement small = HeConfigRequirement::insecure(16, 8, 40, 10);
  HeConfigRequirement real = HeConfigRequirement::insecure(512, 1, 30, 10);
  // Loops over pointers so that the flags land in small and real themselves. They are set before
  // init, and the same publicFunctions go to saveToFile.
  for (HeConfigRequirement* req : {&small, &real}) {
    req->publicFunctions.rotate = NO_ROTATIONS;
    req->publicFunctions.relinearize = false;
  }
  res.mockup->init(small);
  res.seal->init(real);
  fs::create_directories(ULVARIX_FUZZ_CONTEXT_DIR);
  res.mockup->saveToFile(contextPath("mockup.ctx"), small.publicFunctions);
  res.seal->saveToFile(contextPath("seal.ctx"), real.publicFunctions);
  return res;
}

// Reads back the files that makeContexts wrote, so it has to run after it.
void contextSeeds(const Contexts& c)
{
  seed("Contexts", "mockup", 0, fileBytes(contextPath("mockup.ctx")));
  seed("Contexts", "seal", 0, fileBytes(contextPath("seal.ctx")));
  std::ostringstream key;
  c.seal->saveSecretKey(key, true);
  seed("Contexts", "secret_key_seed", 1, key.str());
}

// Tiles and tile tensors are made once per back end. The selector is i for ciphertexts and 2 + i
// for plaintexts; the harnesses take the back end from which % 2 and the kind from which < 2. The
// real back end's PTile gets 2 + 1 = 3, and 3 % 2 = 1 leads to sealContext().
void tileSeeds(const Contexts& c)
{
  const HeContext* contexts[] = {c.mockup.get(), c.seal.get()};
  const char* names[] = {"mockup", "seal"};
  for (int i = 0; i < 2; ++i) {
    const HeContext& he = *contexts[i];
    Encoder enc(he);
    CTile ct(he);
    enc.encodeEncrypt(ct, std::vector<double>{1, 2, 3});
    seed("Tiles", std::string("ctile_") + names[i], i, hetest::savedBytes(ct));
    PTile pt(he);
    enc.encode(pt, std::vector<double>{1, 2, 3});
    seed("Tiles", std::string("ptile_") + names[i], 2 + i, hetest::savedBytes(pt));

    // The tile sizes multiply to the slot count: 2 x 8 for 16 slots, 2 x 256 for 512. The 3 x 5
    // data does not divide evenly into them, so partly filled tiles are covered too.
    const TTShape shape({2, he.slotCount() / 2});
    TTEncoder ttEnc(he);
    CTileTensor ctt(he);
    ttEnc.encodeEncrypt(ctt, shape, counting({3, 5}));
    seed("TileTensors", std::string("ctt_") + names[i], i, hetest::savedBytes(ctt));
    PTileTensor ptt(he);
    ttEnc.encode(ptt, shape, counting({3, 5}));
    seed("TileTensors", std::string("ptt_") + names[i], 2 + i, hetest::savedBytes(ptt));
    PTileTensor lazy(he);
    // Lazy tensors share the selector of the ordinary ones, as the same PTileTensor branch loads
    // both forms.
    TTEncoder(he, LAZY_ENCODING).encode(lazy, shape, counting({3, 5}));
    seed("TileTensors", std::string("ptt_lazy_") + names[i], 2 + i, hetest::savedBytes(lazy));

    // This seed does not depend on the loop's back end, so one pass is enough. The message and its
    // tile belong to participantContext(), which the harness loads into, and that harness takes no
    // selector byte.
    if (i == 0) {
      const HeContext& participant = participantContext();
      auto tile = std::make_shared<CTile>(participant);
      Encoder(participant).encodeEncrypt(*tile, std::vector<double>{1, 2});
      ProtocolMessage message(participant, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
      message.getImpl().setCTile(tile);
      seed("ProtocolMessages", "decrypt_with_tile", -1, hetest::savedBytes(message));
    }

    // Made for the mockup context only, since the Tables harness loads into no other.
    if (i == 0) {
      // The mask has a null mask of its own, which ends the nesting after one level.
      auto mask = std::make_shared<Field>(he, ct, nullptr, INDICATORS);
      seed("Tables", "field_with_mask", 0, hetest::savedBytes(Field(he, ct, mask, NUM)));
      std::istringstream csv("id:NUM,value:NUM\n1,2.5\n2,-1\n");
      Table table(he, csv, false, true);
      seed("Tables", "table", 1, hetest::savedBytes(table));
    }
  }
}

void shapeSeeds()
{
  TTShape shape({2, 8});
  shape.setOriginalSizes({3, 5});
  seed("Shapes", "shape", 0, hetest::savedBytes(shape));
  // Both dim seeds carry selector 1, which the Shapes harness sends to TTDim; 0 is the shape.
  TTDim dim(5, 4, 1, false, true);
  seed("Shapes", "interleaved_dim", 1, hetest::savedBytes(dim));
  TTDim dup(-1, 4);
  dup.duplicate();
  seed("Shapes", "duplicated_dim", 1, hetest::savedBytes(dup));
}

// Builds a chain in which the order matters: the plain network gives the mode, the mode goes into
// the profile, the profile shapes the encrypted network, the network gives its encoder, and the
// encoder makes the encrypted inputs.
void modelSeeds(const Contexts& c)
{
  auto plain = std::make_shared<NeuralNetPlain>();
  PlainModelHyperParams hp;
  plain->init(hp, {std::make_shared<std::istringstream>(denseSquareOnnx())}, {"model.onnx"});
  NeuralNet net(*c.mockup);
  // Takes the first mode the network offers for this model. at(0) throws when there is none, and
  // main then reports the failure and returns 1.
  std::string mode = net.getModelModes(*plain).at(0).name;
  HeProfile profile =
      HeProfile::createForTest(c.mockup->getHeConfigRequirement(), TTShape({4, 2, 2}), mode, 2, true, false, NONE,
                               false, "SEAL_CKKS");
  net.encodeEncrypt(*plain, profile);
  seed("Models", "neural_net", 0, hetest::savedBytes(net));
  ModelIoEncoder encoder(net);
  seed("Models", "io_encoder", 1, hetest::savedBytes(encoder));
  EncryptedData inputs(*c.mockup);
  auto samples = std::make_shared<DoubleTensor>(counting({2, 2}));
  encoder.encodeEncrypt(inputs, {samples});
  seed("EncryptedData", "inputs", 0, hetest::savedBytes(inputs));

  // Selectors 0 to 5 follow the switch of the Profiles harness, where 1 and 3 are the text forms.
  seed("Profiles", "profile", 0, hetest::savedBytes(profile));
  seed("Profiles", "profile_text", 1, profile.toString());
  seed("Profiles", "requirement", 2, hetest::savedBytes(c.mockup->getHeConfigRequirement()));
  JsonWrapper jw;
  jw.init();
  c.mockup->getHeConfigRequirement().toJson(jw, "");
  std::ostringstream json;
  json << jw;
  seed("Profiles", "requirement_json", 3, json.str());
  MultiPartyConfig mp;
  mp.keyOwnersIds = {3, 5};
  seed("Profiles", "multi_party", 4, hetest::savedBytes(mp));
  PublicFunctions functions;
  functions.rotate = CUSTOM_ROTATIONS;
  functions.rotationSteps = {1, -2};
  seed("Profiles", "public_functions", 5, hetest::savedBytes(functions));

  seed("Onnx", "dense_square", -1, denseSquareOnnx());
  seed("Onnx", "conv", -1, convOnnx());
  seed("KerasJson", "dense", -1,
       R"({"class_name": "Sequential", "config": {"layers": [
  {"class_name": "InputLayer", "config": {"name": "in", "batch_input_shape": [null, 2]}},
  {"class_name": "Dense", "config": {"name": "dense", "units": 1, "use_bias": true}}]}})");
}

void statisticSeeds(const Contexts& c)
{
  std::istringstream csv("x,y\n1,2\n3,5\n4,4\n6,7\n");
  AnalysisData data(*c.mockup);
  data.encodeEncrypt(AnalysisDataPlain(csv, true));
  StatisticsCalculator calc(*c.mockup, nlohmann::json::parse(R"({"heatmap": {}, "simpleStats": {}})"));
  // The calculator gets the metadata before the data, and compute comes last.
  calc.setMetadata(data.getMetadata());
  calc.addData(data.getData());
  seed("Statistics", "simple_and_heatmap", -1, hetest::savedBytes(*calc.compute()));
}

void circuitSeeds()
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(8, 6, 40, 10));
  CTile a(he);
  Encoder(he).encodeEncrypt(a, std::vector<double>{1, 2, 3}, 3);
  CTile b(a);
  a.multiply(b);
  a.rotate(1);
  a.add(b);
  // The operations are issued before flush, and the circuit is read after it, so a new operation
  // belongs above this line.
  he.flush();
  seed("Circuits", "recorded", 0, hetest::savedBytes(he.getCircuit()));
}

void hdf5Seeds()
{
  // The process id in the name keeps two runs at the same time from writing to one file.
  fs::path path = fs::temp_directory_path() / ("ulvarix_fuzz_seed_" + std::to_string(getpid()) + ".h5");
  {
    // The file object lives in its own block, so it is closed before fileBytes reads the path.
    H5::H5File f(path.string(), H5F_ACC_TRUNC);
    // The groups must exist before datasets are created under paths such as dense/kernel:0.
    f.createGroup("dense");
    f.createGroup("conv");
    // The product of dims must equal the number of values, as that many doubles are read from v:
    // {2, 2, 1, 1} needs 4.
    auto write = [&](const std::string& name, const std::vector<hsize_t>& dims, const std::vector<double>& v) {
      H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
      f.createDataSet(name, H5::PredType::NATIVE_DOUBLE, space).write(v.data(), H5::PredType::NATIVE_DOUBLE);
    };
    write("dense/kernel:0", {2, 1}, {1, 2});
    write("dense/bias:0", {1}, {0.5});
    write("conv/kernel:0", {2, 2, 1, 1}, {1, 2, 3, 4});
  }
  seed("Hdf5Weights", "dense_and_conv", -1, fileBytes(path.string()));
  fs::remove(path);
}

void textSeeds()
{
  seed("Csv", "matrix", 0, "a,b\n1,2\n3.5,-4\n");
  seed("Csv", "statistics", 1, "x,y\n1,2\n3,4\n5,6\n");
  seed("Csv", "table", 2, "id:NUM,bits:HYBRID_BITWISE;4\n1,3\n2,-1\n");
  // A named rule rather than a temporary, so it stays alive while the package is built and saved.
  RecordLinkageRule rule{RecordLinkageConfig()};
  seed("RecordLinkage", "empty_package", -1, hetest::savedBytes(RecordLinkagePackage(rule)));
}

} // namespace

int main()
{
  // Both folders go first: seeds left from an earlier run would name contexts that this run
  // replaces.
  fs::remove_all(corpusDir);
  fs::remove_all(ULVARIX_FUZZ_CONTEXT_DIR);
  // These steps take no Contexts argument, so they fit one function type; the names serve the
  // failure message.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"binary io", binaryIoSeeds},
      {"engine", engineSeeds},
      {"shapes", shapeSeeds},
      {"circuits", circuitSeeds},
      {"hdf5", hdf5Seeds},
      {"text", textSeeds},
  };
  try {
    // Has to come first, as the four calls after it use the contexts or their files. An exception
    // skips the remaining steps and ends with status 1.
    Contexts contexts = makeContexts();
    contextSeeds(contexts);
    tileSeeds(contexts);
    modelSeeds(contexts);
    statisticSeeds(contexts);
  } catch (const std::exception& e) {
    std::cerr << "seeds of the context families failed: " << e.what() << std::endl;
    return 1;
  }
  for (const auto& [name, step] : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      std::cerr << "seeds for " << name << " failed: " << e.what() << std::endl;
      return 1;
    }
  }
  std::cout << "seeds written to " << corpusDir << std::endl;
  return 0;
}
