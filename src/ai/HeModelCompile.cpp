// Compiling a model to a profile and initialising it from model files or streams.
#include <iostream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/PlainModel.h"
#include "circuit/CtxtCacheMem.h"
#include "hebase/HeContext.h"

using namespace std;

namespace ulvarix {

// Both checks run before the optimizer is built, so a model that fails them costs no search. An
// empty result is handed on rather than thrown: callers must test it, as
// compileAndInitOwnedHeContext does.
optional<HeProfile> HeModel::compile(const PlainModel& plain, const HeRunRequirements& req)
{
  plain.validateInit();
  plain.validateForCompile();
  HeProfileOptimizer optimizer(plain, req);
  return optimizer.getOptimizedProfile(plain.isVerbose(), cout);
}

// Compiles, then builds a context from the profile and keeps it in ownedHeContext; he merely
// borrows that object, so it must not outlive the owner.
optional<HeProfile> HeModel::compileAndInitOwnedHeContext(const PlainModel& plain, const HeRunRequirements& req)
{
  // An initialised model's weights live on its context: it keeps it.
  validateNotInit();
  optional<HeProfile> p = compile(plain, req);
  // Thrown before a member is touched, so a failed compile leaves the model as it was.
  if (!p.has_value())
    throw runtime_error("HeModel - was unable to compile a model.");
  ownedHeContext = createContext(*p);
  he = ownedHeContext.get();
  // The cache is built on what getHeContext() returns, so the context has to be in place first.
  ctxtCache = make_shared<circuit::CtxtCacheMem>(getHeContext());
  return p;
}

void HeModel::encode(const vector<shared_ptr<istream>>& streams, const vector<string>& fileTypes,
                     const HeRunRequirements& req, const PlainModelHyperParams& hp,
                     const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  // The status check comes before the streams are read, so a mismatch is refused early. The flag
  // goes nowhere else: encode and encodeEncrypt differ only in it, and compileAndEncode learns
  // what to do from req.
  validateModelEncryptedStatus(req, false);
  shared_ptr<PlainModel> plain = getPlainModel();
  plain->init(hp, streams, fileTypes);
  compileAndEncode(*plain, req, inputs);
}

void HeModel::encodeEncrypt(const vector<shared_ptr<istream>>& streams, const vector<string>& fileTypes,
                            const HeRunRequirements& req, const PlainModelHyperParams& hp,
                            const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  validateModelEncryptedStatus(req, true);
  shared_ptr<PlainModel> plain = getPlainModel();
  plain->init(hp, streams, fileTypes);
  compileAndEncode(*plain, req, inputs);
}

void HeModel::encode(const vector<string>& files, const HeRunRequirements& req, const PlainModelHyperParams& hp,
                     const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  // Same path as the stream overload, except that the plain model opens the files itself.
  validateModelEncryptedStatus(req, false);
  shared_ptr<PlainModel> plain = getPlainModel();
  plain->initFromFiles(hp, files);
  compileAndEncode(*plain, req, inputs);
}

void HeModel::encodeEncrypt(const vector<string>& files, const HeRunRequirements& req,
                            const PlainModelHyperParams& hp, const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  validateModelEncryptedStatus(req, true);
  shared_ptr<PlainModel> plain = getPlainModel();
  plain->initFromFiles(hp, files);
  compileAndEncode(*plain, req, inputs);
}

} // namespace ulvarix
